#include "pelorin/session.h"

#include <chrono>

#include "net/websocket.h"
#include "pelorin/connect_url.h"
#include "pelorin/forward.h"
#include "pelorin/tunnel_connection.h"
#include "pelorin/worker_pool.h"
#include "protocol/messages.h"
#include "text/quote.h"

namespace {

// The handshake's own limit; once online nothing bounds a read.
constexpr auto handshakeLimit = std::chrono::seconds(45);

}  // namespace

void tunnelConnection::writeResponse(const protocol::Response& r) {
  // Encoded before the slot is taken, so that no other writer waits for our encoding.
  std::string message = protocol::encodeResponse(r);
  writeGate::slot held(gate_);
  // The deadline starts once the slot is ours: waiting for it does not count.
  auto deadline = std::chrono::steady_clock::now() + writeLimit;
  // A failed write closes the connection and so ends the session; the answer is lost.
  (void)conn_->writeText(std::move(message), deadline);
}

Error run(const std::string& server, const std::string& token, const std::string& subdomain,
          const net::url& local, tunnelStats& stats) {
  std::string target = connectURL(server, token, subdomain);
  if (auto parsed = net::parseURL(target); !parsed) {
    // The parser's text quotes the whole URL; show it only up to its "?".
    const std::string& text = parsed.error().text;
    std::size_t close = 7;  // just past `parse "`
    while (close < text.size() && text[close] != '"') close += text[close] == '\\' ? 2 : 1;
    std::string reason = close + 3 <= text.size() ? text.substr(close + 3) : text;
    return Error{"parse " + text::quote(beforeQuery(target)) + ": " + reason};
  }

  net::websocket::dialOptions opts;
  opts.timeout = handshakeLimit;
  auto dialed = net::websocket::dial(target, opts);
  if (!dialed) return dialed.error();
  auto conn = std::make_shared<tunnelConnection>(*dialed, processWriteGate());

  stats.setStatus("online", "");
  auto client = newSessionClient();

  Error ended;
  for (;;) {
    auto message = (*dialed)->readMessage();
    if (!message) {
      ended = message.error();
      break;
    }
    auto req = protocol::decodeRequest(*message);
    if (!req) {
      ended = req.error();
      break;
    }
    if (req->Type != "request") continue;
    stats.total.fetch_add(1);
    stats.open.fetch_add(1);
    requestWorkers().start([conn, client, local, &stats, req = std::move(*req)]() mutable {
      handle(conn, client, local, stats, std::move(req));
    });
  }
  (*dialed)->close();
  return ended;
}
