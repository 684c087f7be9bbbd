#include "pelorin/session.h"

#include <chrono>

#include "net/http/http_client.h"
#include "net/loop/client_loop.h"
#include "net/ws/websocket.h"
#include "pelorin/connect_url.h"
#include "pelorin/forward.h"
#include "pelorin/stream_side.h"
#include "pelorin/tunnel_connection.h"
#include "pelorin/worker_pool.h"
#include "protocol/messages.h"
#include "text/quote.h"

namespace {

// The handshake's own limit; once online nothing bounds a read.
constexpr auto handshakeLimit = std::chrono::seconds(45);

// Larger messages are never taken for a hello: its text is a few dozen bytes.
constexpr std::size_t maxHelloMessage = 64 * 1024;

// Whether the tunnel has switched to stream/1. On the loop's thread only.
struct streamSwitch {
  bool helloSeen = false;  // only the server's first hello counts
  std::shared_ptr<streamSide> side;
};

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

  // The stream side, once the server's hello has offered stream/1 and ours has answered it.
  // Only the loop's thread touches it: the messages, the exchanges' sinks and the writes'
  // ends all run there, so it needs no lock.
  auto streams = std::make_shared<streamSwitch>();

  net::websocket::dialOptions opts;
  opts.timeout = handshakeLimit;
  // An answer that ends while other exchanges are in flight on the loop, or other streams are
  // open, leaves with the others that end in the same turn. Asked on the loop's thread only.
  opts.moreWritesMayFollow = [client, streams] {
    return client->loopLoad() > 0 || (streams->side && streams->side->openStreams() > 0);
  };
  auto dialed = net::websocket::dial(loop, target, opts);
  if (!dialed) return dialed.error();
  auto conn = std::make_shared<tunnelConnection>(*dialed);

  stats.setStatus("online", "");

  // Each request is started on the loop as soon as it is read, and its exchange runs there
  // too; only a large body is decoded on a worker first, which holds the loop until it has
  // handed the exchange over. This thread waits for the reading to end. A message that is no
  // Request ends the session.
  auto onRequest = [conn, client, local, &stats, &workers, loop](protocol::Request req) {
    stats.total.fetch_add(1);
    stats.open.fetch_add(1);
    if (req.BodyB64.size() <= inlineBodyLimit) {
      handle(conn, client, local, stats, std::move(req), workers);
      return;
    }
    std::string id = req.ID;
    auto held = std::make_shared<net::clientLoop::hold>(loop);
    auto task = [conn, client, local, &stats, &workers, held, r = std::move(req)]() mutable {
      handle(conn, client, local, stats, std::move(r), workers);
    };
    auto started = workers.start(std::move(task));
    if (!started) answerUnstarted(*conn, stats, std::move(id), std::move(started.error().text));
  };

  auto startStreams = [conn, client, local, &stats, loop, streams](const std::string& hello,
                                                                   std::uint32_t peerWindow) {
    conn->writeHello(hello);
    streamSide::wiring w;
    w.start = [client](net::httpRequest req, std::shared_ptr<net::answerSink> sink) {
      return client->start(std::move(req), std::move(sink));
    };
    w.write = [conn](std::vector<std::string> parts, std::function<void(const Result<void>&)> d) {
      conn->writeFrame(std::move(parts), std::move(d));
    };
    w.later = [loop](std::function<void()> f) { loop->post(std::move(f)); };
    streams->side = streamSide::create(peerWindow, local, stats, std::move(w));
  };

  auto dispatch = [onRequest](Result<protocol::Request> req) -> Result<void> {
    if (!req) return std::unexpected(req.error());
    if (req->Type == "request") onRequest(std::move(*req));
    return {};
  };
  (*dialed)->deliverTo([dispatch, startStreams, streams](net::websocket::messageKind kind,
                                                         std::string message) -> Result<void> {
    if (kind == net::websocket::messageKind::binary && streams->side)
      return streams->side->receive(message);
    // Until the first hello has been seen a small message is read without being taken over,
    // so that a hello's text is still there to decode as one.
    if (!streams->helloSeen && message.size() <= maxHelloMessage) {
      auto req = protocol::decodeRequest(std::string_view(message));
      if (req && req->Type == "hello") {
        streams->helloSeen = true;
        protocol::stream::Hello offer;
        if (auto answer = answerHello(message, offer)) startStreams(*answer, offer.Window);
        return {};
      }
      return dispatch(std::move(req));
    }
    return dispatch(protocol::decodeRequest(std::move(message)));
  });
  Error ended = (*dialed)->awaitEnd();
  (*dialed)->close();
  // Every stream's exchange is cancelled, on the loop, where the side lives and ends.
  loop->post([streams, why = ended.text] {
    if (streams->side) streams->side->tunnelLost(why);
    streams->side.reset();
  });
  return ended;
}
