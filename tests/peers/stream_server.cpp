#include "peers/stream_server.h"

#include <algorithm>

namespace testing_support {

namespace ps = protocol::stream;

scriptedStreamServer::scriptedStreamServer(std::shared_ptr<tunnelPeer> peer, std::uint32_t window)
    : peer_(std::move(peer)),
      window_(window),
      mux_(std::make_unique<ps::streamMux>(ps::muxSettings{ps::muxRole::server, window},
                                           listener())) {}

std::optional<std::string> scriptedStreamServer::offer(std::chrono::milliseconds timeout) {
  peer_->sendText(ps::encodeHello({{std::string(ps::extensionName)}, window_}));
  auto m = peer_->nextMessage(timeout);
  if (!m || m->opcode != 1) return std::nullopt;
  auto hello = ps::decodeHello(m->payload);
  if (!hello) return std::nullopt;
  mux_ = std::make_unique<ps::streamMux>(
      ps::muxSettings{ps::muxRole::server, window_, hello->Window}, listener());
  return m->payload;
}

Result<std::uint32_t> scriptedStreamServer::open(const ps::RequestHead& head, std::string body,
                                                 bool end) {
  auto id = mux_->open(head, std::move(body), end);
  flush();
  return id;
}

bool scriptedStreamServer::sendBody(std::uint32_t stream, std::string_view body,
                                    std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::size_t sent = 0;
  while (sent < body.size()) {
    const std::size_t n = std::min(mux_->sendable(stream), body.size() - sent);
    if (n > 0) {
      if (!mux_->send(stream, std::string(body.substr(sent, n)), sent + n == body.size()))
        return false;
      sent += n;
      flush();
      continue;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !readOne(left)) return false;
  }
  return true;
}

void scriptedStreamServer::flush() {
  while (auto f = mux_->nextFrame()) peer_->sendBinary(f->joined());
}

const scriptedStreamServer::streamRecord& scriptedStreamServer::waitClosed(
    std::uint32_t stream, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!streams_[stream].closed()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !readOne(left)) break;
  }
  return streams_[stream];
}

bool scriptedStreamServer::readOne(std::chrono::milliseconds timeout) {
  auto m = peer_->nextMessage(timeout);
  if (!m) return false;
  if (m->opcode == 1) {
    texts.push_back(m->payload);
    return true;
  }
  auto r = mux_->receive(m->payload);
  flush();
  return r.has_value();
}

void scriptedStreamServer::onAnswer(std::uint32_t stream, ps::AnswerHead head,
                                    std::string_view body, bool end) {
  auto& s = streams_[stream];
  s.head = std::move(head);
  ++s.messages;
  onData(stream, body, end);
  --s.messages;
}

void scriptedStreamServer::onData(std::uint32_t stream, std::string_view body, bool end) {
  auto& s = streams_[stream];
  ++s.messages;
  s.body += body;
  s.ended = s.ended || end;
  if (!body.empty()) (void)mux_->drained(stream, body.size());
}

void scriptedStreamServer::onReset(std::uint32_t stream, ps::resetCode code,
                                   std::string_view reason, bool) {
  auto& s = streams_[stream];
  s.reset = code;
  s.reason = std::string(reason);
}

}  // namespace testing_support
