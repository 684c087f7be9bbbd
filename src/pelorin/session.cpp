#include "pelorin/session.h"

#include <chrono>

#include "net/http/http_client.h"
#include "net/loop/client_loop.h"
#include "net/ws/websocket.h"
#include "pelorin/connect_url.h"
#include "pelorin/forward.h"
#include "pelorin/tunnel_connection.h"
#include "pelorin/worker_pool.h"
#include "protocol/messages.h"
#include "text/quote.h"

namespace {

// The handshake's own limit; once online nothing bounds a read.
constexpr auto handshakeLimit = std::chrono::seconds(45);

// A request that got no worker for its large body is answered from the loop's thread as a
// failed request. Rare.
void answerUnstarted(tunnelConnection& conn, tunnelStats& stats, std::string id, std::string why) {
  stats.errors.fetch_add(1);
  protocol::Response resp;
  resp.ID = std::move(id);
  resp.StatusCode = 502;
  resp.Header = protocol::HeaderMap{};
  resp.Error = std::move(why);
  conn.writeResponse(std::move(resp), [&stats] { stats.open.fetch_sub(1); });
}

}  // namespace

Error run(const std::string& server, const std::string& token, const std::string& subdomain,
          const net::url& local, tunnelStats& stats, workerPool& workers) {
  std::string target = connectURL(server, token, subdomain);
  if (auto parsed = net::parseURL(target); !parsed) {
    // The parser's text quotes the whole URL; show it only up to its "?".
    const std::string& text = parsed.error().text;
    std::size_t close = 7;  // just past `parse "`
    while (close < text.size() && text[close] != '"') close += text[close] == '\\' ? 2 : 1;
    std::string reason = close + 3 <= text.size() ? text.substr(close + 3) : text;
    return Error{"parse " + text::quote(beforeQuery(target)) + ": " + reason};
  }

  // The session's loop: the connection and the HTTP client attach to it. Once the session
  // has ended it runs on while exchanges are in flight (their late answers fail to write),
  // then ends by itself.
  auto started = net::clientLoop::start();
  if (!started) return started.error();
  std::shared_ptr<net::clientLoop> loop = std::move(*started);
  struct windDownAtEnd {
    net::clientLoop& loop;
    ~windDownAtEnd() { loop.windDown(); }
  } atEnd{*loop};
  auto client = newSessionClient(loop);

  net::websocket::dialOptions opts;
  opts.timeout = handshakeLimit;
  // An answer that ends while other exchanges are in flight on the loop leaves with the others
  // that end in the same turn.
  opts.moreWritesMayFollow = [client] { return client->loopLoad() > 0; };
  auto dialed = net::websocket::dial(loop, target, opts);
  if (!dialed) return dialed.error();
  auto conn = std::make_shared<tunnelConnection>(*dialed);

  stats.setStatus("online", "");

  // Each request is started on the loop as soon as it is read, and its exchange runs there
  // too; only a large body is decoded on a worker first, which holds the loop until it has
  // handed the exchange over. This thread waits for the reading to end. A message that is no
  // Request ends the session.
  (*dialed)->deliverTo([conn, client, local, &stats, &workers, loop](
                           net::websocket::messageKind, std::string message) -> Result<void> {
    auto req = protocol::decodeRequest(std::move(message));
    if (!req) return std::unexpected(req.error());
    if (req->Type != "request") return {};
    stats.total.fetch_add(1);
    stats.open.fetch_add(1);
    if (req->BodyB64.size() <= inlineBodyLimit) {
      handle(conn, client, local, stats, std::move(*req), workers);
      return {};
    }
    std::string id = req->ID;
    auto held = std::make_shared<net::clientLoop::hold>(loop);
    auto task = [conn, client, local, &stats, &workers, held, r = std::move(*req)]() mutable {
      handle(conn, client, local, stats, std::move(r), workers);
    };
    auto started = workers.start(std::move(task));
    if (!started) answerUnstarted(*conn, stats, std::move(id), std::move(started.error().text));
    return {};
  });
  Error ended = (*dialed)->awaitEnd();
  (*dialed)->close();
  return ended;
}
