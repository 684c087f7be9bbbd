/*
 * Joins each open stream of the multiplexer to the visitor waiting on it. Calls for a visitor go
 * down into mux_, and what mux_ reports comes back through the on... methods, which look the
 * visitor up by stream id in visitors_. An entry goes when both directions have ended or the
 * stream is reset, and it goes before the visitor hears of it, so a visitor that calls back in
 * finds the table up to date.
 */
#include "server/stream_tunnel.h"

#include <algorithm>

#include "text/strings.h"

namespace server {

using namespace protocol::stream;

namespace {

bool asksUpgrade(const RequestHead& h) {
  return std::ranges::any_of(h.Header,
                             [](const auto& f) { return text::equalFold(f.first, "Upgrade"); });
}

}  // namespace

// mux_ is declared last, so log_ and visitors_ exist before it gets this object as its listener,
// and outlive it.
streamTunnel::streamTunnel(std::uint32_t serverWindow, std::uint32_t clientWindow, logFn log)
    : log_(std::move(log)),
      mux_({.role = muxRole::server, .localWindow = serverWindow, .peerWindow = clientWindow},
           *this) {}

Result<void> streamTunnel::receive(std::string_view message) {
  return mux_.receive(message);
}

void streamTunnel::open(RequestHead head, std::string first, bool end,
                        std::shared_ptr<streamVisitor> v) {
  // The visitor hears either refused() or opened() from this method, not both.
  if (lost_) return v->refused(502, "The tunnel client went away before answering.");
  const bool upgrade = asksUpgrade(head);
  auto id = mux_.open(head, std::move(first), end);
  if (!id) {
    log_("a stream could not be opened: " + id.error().text);
    return v->refused(503, "The tunnel is busy: " + id.error().text + ".");
  }
  // Stored before opened() is called, so that a send() made from inside it finds the stream.
  auto& e = visitors_[*id];
  e = entry{.visitor = v, .upgrade = upgrade, .sentEnd = end};
  v->opened(*id, mux_.sendable(*id));
}

void streamTunnel::send(std::uint32_t id, std::string piece, bool end) {
  auto it = visitors_.find(id);
  if (it == visitors_.end()) return;  // reset meanwhile
  if (auto sent = mux_.send(id, std::move(piece), end); !sent) {
    // The visitor's side keeps within what it was told: this is a fault of ours.
    log_("stream " + std::to_string(id) + ": " + sent.error().text);
    // Taken out first, since erasing destroys the entry. With the entry gone, an onReset for this
    // id would find nothing, and the visitor hears one reset.
    auto v = std::move(it->second.visitor);
    visitors_.erase(it);
    (void)mux_.reset(id, resetCode::cancel, "internal error");
    return v->reset(resetCode::cancel, "internal error", false);
  }
  if (end) {
    // Marked only once mux_ has accepted the last piece.
    it->second.sentEnd = true;
    forgetIfDone(id);
  }
}

void streamTunnel::reset(std::uint32_t id, resetCode code, std::string_view reason) {
  // The visitor is not told: the reset comes from its side.
  if (visitors_.erase(id) == 0) return;
  // A stream already closed both ways needs no reset.
  (void)mux_.reset(id, code, reason);
}

void streamTunnel::drained(std::uint32_t id, std::size_t n) {
  if (auto d = mux_.drained(id, n); !d)
    log_("stream " + std::to_string(id) + ": " + d.error().text);
}

void streamTunnel::lost(std::string_view reason) {
  // Set before the streams are reset, because onReset passes it on to the visitors and open()
  // refuses by it.
  lost_ = true;
  mux_.tunnelLost(reason);  // resets every stream through onReset
  // Moved out so that a visitor calling back in cannot change the map under the loop; clear()
  // gives the moved-from map a known state.
  auto rest = std::move(visitors_);
  visitors_.clear();
  for (auto& [id, e] : rest) e.visitor->reset(resetCode::cancel, std::string(reason), true);
}

void streamTunnel::onAnswer(std::uint32_t stream, AnswerHead head, std::string_view body,
                            bool end) {
  auto it = visitors_.find(stream);
  if (it == visitors_.end()) return;
  // Not upgraded: the mux has ended the request direction itself.
  if (it->second.upgrade && head.Status != 101) it->second.sentEnd = true;
  it->second.heardEnd = end;
  // A copy of the pointer, as forgetIfDone may erase the entry and leave the iterator dangling.
  auto v = it->second.visitor;
  forgetIfDone(stream);
  v->answer(std::move(head), std::string(body), end);
}

void streamTunnel::onData(std::uint32_t stream, std::string_view body, bool end) {
  auto it = visitors_.find(stream);
  if (it == visitors_.end()) return;
  it->second.heardEnd = end;
  auto v = it->second.visitor;
  forgetIfDone(stream);
  v->data(std::string(body), end);
}

void streamTunnel::onReset(std::uint32_t stream, resetCode code, std::string_view reason,
                           bool byPeer) {
  auto it = visitors_.find(stream);
  if (it == visitors_.end()) return;
  auto v = std::move(it->second.visitor);
  visitors_.erase(it);
  if (!byPeer && code == resetCode::protocol)
    log_("stream " + std::to_string(stream) +
         " reset: the client broke the protocol: " + std::string(reason));
  v->reset(code, std::string(reason), lost_);
}

void streamTunnel::onWritable(std::uint32_t stream) {
  auto it = visitors_.find(stream);
  // Once the request direction has ended, room to send is of no use to the visitor.
  if (it == visitors_.end() || it->second.sentEnd) return;
  if (const auto n = mux_.sendable(stream); n > 0) it->second.visitor->writable(n);
}

void streamTunnel::forgetIfDone(std::uint32_t stream) {
  auto it = visitors_.find(stream);
  if (it != visitors_.end() && it->second.sentEnd && it->second.heardEnd) visitors_.erase(it);
}

}  // namespace server
