/*
 * Plays the client end of a tunnel for tests by joining a socket to a client-role multiplexer.
 * pumpOnce hands each binary message to the multiplexer, whose callbacks onRequest, onData and
 * onReset record what came in streams_, where tests read it. Outgoing frames wait in the
 * multiplexer until flush writes them to the socket. The sending calls use mux_ without testing
 * it, so they need a constructor that got status 101.
 */
#include "server/stream_peer.h"

namespace server_tests {

using namespace protocol::stream;

streamPeer::streamPeer(const serverProcess& server, std::string_view token,
                       std::string_view subdomain, std::uint32_t window,
                       std::optional<std::string> hello)
    : ws_(server.tunnelPort(), token, subdomain) {
  ws_.keepHello();
  if (ws_.status() != 101) return;
  offer_ = ws_.nextMessage().value_or("");
  // An offer that does not decode leaves serverWindow_ at 0, and the multiplexer then starts with
  // defaultWindow as the peer's window.
  if (auto h = decodeHello(offer_)) serverWindow_ = h->Window;
  mux_.emplace(muxSettings{.role = muxRole::client,
                           .localWindow = window,
                           .peerWindow = serverWindow_ ? serverWindow_ : defaultWindow,
                           .maxStreams = 1024},
               *this);
  // With no hello given, one is built from the extension name and window; an empty string sends
  // nothing, and other text goes out unchanged.
  if (!hello) hello = encodeHello({.Extensions = {std::string(extensionName)}, .Window = window});
  if (!hello->empty()) ws_.sendText(*hello);
}

bool streamPeer::pumpOnce(std::chrono::milliseconds wait) {
  flush();
  auto m = ws_.nextMessage(wait);
  // A quiet wait is not a failure: the result is false only once the socket has a close code.
  if (!m) return ws_.closeCode() == 0;
  if (!ws_.lastWasBinary()) {
    texts_.push_back(std::move(*m));
    return true;
  }
  // Bytes 2 to 5 carry the stream id, highest byte first, so 00 00 01 02 gives 258. Counting comes
  // before receive, so a message the multiplexer refuses is counted too.
  if (m->size() >= 6) {
    const std::uint32_t id = static_cast<std::uint32_t>(static_cast<unsigned char>((*m)[2])) << 24 |
                             static_cast<std::uint32_t>(static_cast<unsigned char>((*m)[3])) << 16 |
                             static_cast<std::uint32_t>(static_cast<unsigned char>((*m)[4])) << 8 |
                             static_cast<std::uint32_t>(static_cast<unsigned char>((*m)[5]));
    ++streams_[id].messages;
  }
  if (!mux_->receive(*m)) ++violations_;
  flush();
  return true;
}

bool streamPeer::pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (int round = 0; round < 1'000'000; ++round) {
    flush();
    // Tested before the deadline, so a condition that already holds succeeds even with a zero
    // timeout.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!pumpOnce(std::chrono::milliseconds(20))) return done();
  }
  return false;
}

void streamPeer::pumpFor(std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  // The extra second lets the condition, not the timeout, end the wait.
  pumpUntil([&] { return std::chrono::steady_clock::now() >= until; }, d + 1s);
}

std::uint32_t streamPeer::nextStream(std::chrono::milliseconds timeout) {
  if (!pumpUntil([&] { return taken_ < opened_.size(); }, timeout)) return 0;
  // taken_ indexes opened_ in order of arrival, so each entry is handed out once.
  return opened_[taken_++];
}

void streamPeer::answer(std::uint32_t id, int status, protocol::HeaderMap header, std::string body,
                        bool end) {
  auto a = mux_->answer(id, AnswerHead{.Status = status, .Header = std::move(header)},
                        std::move(body), end);
  EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().text);
  flush();
}

void streamPeer::send(std::uint32_t id, std::string body, bool end) {
  auto s = mux_->send(id, std::move(body), end);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text);
  flush();
}

// With 10 bytes to send and credit for 4 at a time, the pieces are 4, 4 and 2, and only the last
// can carry the end flag.
std::size_t streamPeer::sendAll(std::uint32_t id, const std::string& body, bool end, std::size_t at,
                                std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (at < body.size()) {
    if (streams_[id].reset) return at;
    const std::size_t n = std::min(mux_->sendable(id), body.size() - at);
    if (n == 0) {
      // Without credit, pumping is what lets the server's next grant in.
      if (std::chrono::steady_clock::now() >= deadline || !pumpOnce(20ms)) return at;
      continue;
    }
    const bool last = at + n == body.size();
    send(id, body.substr(at, n), end && last);
    at += n;
  }
  // An empty body never enters the loop, so its end flag needs a send of its own.
  if (body.empty() && end) send(id, {}, true);
  return at;
}

void streamPeer::reset(std::uint32_t id, resetCode code, std::string_view reason) {
  auto r = mux_->reset(id, code, reason);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
  flush();
}

void streamPeer::flush() {
  if (!mux_) return;
  while (auto f = mux_->nextFrame()) ws_.sendMessage(f->joined(), true);
}

void streamPeer::onRequest(std::uint32_t stream, RequestHead head, std::string_view body,
                           bool end) {
  auto& s = streams_[stream];
  s.head = std::move(head);
  s.headEnded = end;
  s.body.append(body);
  s.ended = end;
  opened_.push_back(stream);
  if (autoDrain_ && !body.empty()) (void)mux_->drained(stream, body.size());
}

void streamPeer::onData(std::uint32_t stream, std::string_view body, bool end) {
  auto& s = streams_[stream];
  s.body.append(body);
  // Keeps an end already seen from being cleared by a later call.
  s.ended = s.ended || end;
  if (autoDrain_ && !body.empty()) (void)mux_->drained(stream, body.size());
}

void streamPeer::onReset(std::uint32_t stream, resetCode code, std::string_view reason,
                         bool byPeer) {
  auto& s = streams_[stream];
  s.reset = code;
  s.resetReason = reason;
  if (!byPeer) ++violations_;
}

}  // namespace server_tests
