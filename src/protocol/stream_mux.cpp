/*
 * Keeps one record per stream and turns decoded messages and local calls into changes of that
 * record, frames in the outbox and listener callbacks. receive() hands each frame to a handler
 * that checks it against the record, books its bytes and then tells the listener. Local calls go
 * through the same books, check first, and queue their frames for nextFrame(). A stream closes
 * once both directions have ended or it is reset, but its record stays while the outbox still
 * holds frames for it. Callbacks may call back in, so the books are settled before the listener is
 * told.
 */
#include "protocol/stream_mux.h"

#include <algorithm>
#include <vector>

#include "text/strings.h"

namespace protocol::stream {

namespace {

// A request head carries an Upgrade field exactly when it asks to upgrade.
bool asksUpgrade(const HeaderMap& h) {
  // The field name is compared without regard to case, and its value is not looked at.
  return std::ranges::any_of(h, [](const auto& f) { return text::equalFold(f.first, "Upgrade"); });
}

// The peer's number may lie outside the enum: 0 or 9, say, reaches the listener as cancel.
resetCode knownCode(std::uint16_t code) {
  return code >= 1 && code <= 6 ? static_cast<resetCode>(code) : resetCode::cancel;
}

std::string idText(std::uint32_t stream) {
  return "stream " + std::to_string(stream);
}

outgoingFrame headMessage(std::uint32_t stream, bool end, const std::string& head,
                          std::string body) {
  const auto h = headHeader(stream, end, head.size());
  return {std::string(h.data(), h.size()) + head, std::move(body)};
}

}  // namespace

streamMux::streamMux(muxSettings settings, muxListener& listener)
    : settings_(settings), listener_(listener) {
  // onCredit() and received() count on windows within maxCredit.
  settings_.localWindow = std::clamp(settings_.localWindow, minWindow, maxCredit);
  settings_.peerWindow = std::clamp(settings_.peerWindow, std::uint32_t{1}, maxCredit);
  // With a limit of 0 the client's record check in receive() would be 0 >= 0 and fail on the first
  // head.
  settings_.maxStreams = std::max<std::size_t>(settings_.maxStreams, 1);
}

Result<void> streamMux::receive(std::string_view message) {
  // Messages still arriving after tunnelLost() count as success, so the owner sees no second
  // failure.
  if (lost_) return {};
  auto f = decodeFrame(message);
  if (!f) return std::unexpected(f.error());
  if (auto* h = std::get_if<headFrame>(&*f)) {
    // Refusals wait to be written like any frame; a peer opening streams faster than they
    // go out is stopped here rather than allowed to fill memory.
    if (settings_.role == muxRole::client && streams_.size() >= 2 * settings_.maxStreams)
      return fail("stream: the server opens streams faster than they can be refused");
    onHead(*h);
  } else if (auto* d = std::get_if<dataFrame>(&*f)) {
    onData(*d);
  } else if (auto* c = std::get_if<creditFrame>(&*f)) {
    onCredit(*c);
  } else {
    onReset(std::get<resetFrame>(*f));
  }
  return {};
}

// The server reads a head as the answer on a stream it opened, the client as a new request. Either
// way the checks come before the stream's books change.
void streamMux::onHead(const headFrame& f) {
  const std::uint32_t id = f.stream;
  if (settings_.role == muxRole::server) {
    state* s = live(id, "head");
    if (s == nullptr) return;
    if (s->answerHead) return violation(id, "a second answer head");
    auto head = decodeAnswerHead(f.head);
    if (!head) return violation(id, head.error().text);
    if (head->Status == 101 && !s->upgradeAsked)
      return violation(id, "a 101 answer to a request that did not ask to upgrade");
    if (!mayReceiveData(*s, f.body.size()))
      return violation(id, "answer data beyond the credit granted");
    // Taken before the flags change: a 101 lifts sendable() from 0, and notifyIfWritable() needs
    // the old value to see that.
    const bool was = sendable(id) > 0;
    s->answerHead = true;
    s->upgraded = head->Status == 101;
    // An upgrade request not upgraded is an ordinary one: its request direction ends here.
    if (s->upgradeAsked && !s->upgraded && !s->sendEnded) {
      const auto h = dataHeader(id, true);
      outbox_.push(id, {std::string(h.data(), h.size()), {}}, false);
      sent(id, *s, 0, true);
    }
    // Booked before the callback, because the listener may call drained() from inside it, and that
    // fails for bytes not yet in held.
    received(id, *s, f.body.size(), f.end);
    listener_.onAnswer(id, std::move(*head), f.body, f.end);
    // The callback may have closed the stream or had its record erased, so from here on it is
    // looked up by id and s is not used.
    notifyIfWritable(id, was);
    return forgetIfDone(id);
  }

  if (id <= lastId_) {
    auto it = streams_.find(id);
    const std::string why = "a request head for " + idText(id) + ", not above every id before";
    return violation(id, why, it != streams_.end() && it->second.open);
  }
  // The id is spent even if the head is refused below, so later frames for it are dropped by
  // live() without a notice.
  lastId_ = id;
  if (open_ >= settings_.maxStreams) {
    // The closed record makes a refusal count towards the limit in receive() until nextFrame()
    // takes the reset.
    streams_.emplace(id, state{.open = false});
    outbox_.push(id, {encodeReset(id, resetCode::refused, "too many streams open"), {}}, false);
    return;
  }
  auto head = decodeRequestHead(f.head);
  // The listener has not heard of this stream yet, so it is not told of its end either.
  if (!head) return violation(id, head.error().text, false);
  const bool upgrade = asksUpgrade(head->Header);
  if (upgrade && !f.body.empty())
    return violation(id, "request data before the 101 of an upgrade request", false);
  // There is no record to ask yet; a new stream's credit is the whole local window.
  if (f.body.size() > settings_.localWindow)
    return violation(id, "request data beyond the credit granted", false);
  auto& s = streams_[id];
  s = state{.upgradeAsked = upgrade,
            .sendCredit = settings_.peerWindow,
            .recvCredit = settings_.localWindow};
  ++open_;
  received(id, s, f.body.size(), f.end);
  listener_.onRequest(id, std::move(*head), f.body, f.end);
  forgetIfDone(id);
}

void streamMux::onData(const dataFrame& f) {
  const std::uint32_t id = f.stream;
  state* s = live(id, "data");
  if (s == nullptr) return;
  const bool server = settings_.role == muxRole::server;
  // This test comes first because a stream can be half closed: the record is still live while the
  // peer's direction is over.
  if (s->recvEnded)
    return violation(id, server ? "answer data after its end" : "request data after its end");
  if (server && !s->answerHead) return violation(id, "answer data before the answer head");
  // Of an upgrade request the server sends nothing before the 101, and after another
  // answer only the end mark.
  if (!server && s->upgradeAsked && !s->upgraded && !(s->answerHead && f.body.empty()))
    return violation(id, "request data before the 101 of an upgrade request");
  if (!mayReceiveData(*s, f.body.size()))
    return violation(id, "data beyond the credit granted: " + std::to_string(f.body.size()) +
                             " bytes with " + std::to_string(s->recvCredit) + " left");
  received(id, *s, f.body.size(), f.end);
  listener_.onData(id, f.body, f.end);
  forgetIfDone(id);
}

void streamMux::onCredit(const creditFrame& f) {
  state* s = live(f.stream, "credit");
  // A grant may cross the end of the direction it is for.
  if (s == nullptr || s->sendEnded) return;
  // Added in 64 bits so that the sum cannot wrap. With 1024 left, a grant of 2147483647 makes
  // 2147484671, over the limit, and the stream is reset.
  if (std::uint64_t{s->sendCredit} + f.increment > maxCredit)
    return violation(f.stream, "credit over " + std::to_string(maxCredit));
  const bool was = sendable(f.stream) > 0;
  s->sendCredit += f.increment;
  notifyIfWritable(f.stream, was);
}

void streamMux::onReset(const resetFrame& f) {
  if (live(f.stream, "reset") == nullptr) return;
  // live() has just found the record open, so the count drops once. No reset goes back, and the
  // record is gone before the listener hears, so a call it makes for this stream finds nothing
  // open.
  --open_;
  streams_.erase(f.stream);
  // The peer drops whatever else comes for the stream: no need to send it.
  outbox_.drop(f.stream);
  listener_.onReset(f.stream, knownCode(f.code), f.reason, true);
}

// The pointer stays good while other streams come and go, since the map does not move its
// elements, but not past the erasing of this record.
streamMux::state* streamMux::live(std::uint32_t stream, const char* kind) {
  auto it = streams_.find(stream);
  if (it != streams_.end() && it->second.open) return &it->second;
  // Ids up to the highest opened belong to streams now closed: frames that crossed their
  // end or reset, dropped without a word.
  if (it == streams_.end() && stream > lastId_)
    listener_.onNotice(std::string("stream: a ") + kind + " frame for " + idText(stream) +
                       ", never opened, dropped");
  return nullptr;
}

// An empty body passes even at zero credit, so an end mark needs none.
bool streamMux::mayReceiveData(const state& s, std::size_t bytes) const {
  return bytes <= s.recvCredit;
}

// The client must have sent its answer head first. The server may send at once on an ordinary
// request, but after asking to upgrade only once the 101 is in.
bool streamMux::maySendData(const state& s) const {
  if (!s.open || s.sendEnded) return false;
  if (settings_.role == muxRole::client) return s.answerHead;
  return !s.upgradeAsked || s.upgraded;
}

// Callers have checked bytes against recvCredit; without that the subtraction would wrap. Until
// the peer's direction ends, recvCredit + held + ungranted equals localWindow: bytes move from the
// first to the second here, and drained() moves them on and back.
void streamMux::received(std::uint32_t stream, state& s, std::size_t bytes, bool end) {
  s.recvCredit -= static_cast<std::uint32_t>(bytes);
  s.held += static_cast<std::uint32_t>(bytes);
  if (end) {
    s.recvEnded = true;
    outbox_.dropGrant(stream);
  }
  closeIfDone(stream, s);
}

// Callers have checked bytes against the credit, so sendCredit cannot wrap. Credit is spent when a
// frame is queued, not when it is written.
void streamMux::sent(std::uint32_t stream, state& s, std::size_t bytes, bool end) {
  s.sendCredit -= static_cast<std::uint32_t>(bytes);
  if (end) s.sendEnded = true;
  closeIfDone(stream, s);
}

void streamMux::violation(std::uint32_t stream, std::string reason, bool tell) {
  // An id without a record gets a closed one, which lasts until its reset is written.
  auto [it, fresh] = streams_.try_emplace(stream, state{.open = false});
  const bool wasOpen = !fresh && it->second.open;
  // A stream already closed has left the count before.
  if (wasOpen) --open_;
  it->second.open = false;
  outbox_.dropGrant(stream);
  // Behind the stream's queued frames: an answer already ended still arrives whole.
  outbox_.push(stream, {encodeReset(stream, resetCode::protocol, reason), {}}, false);
  if (tell && wasOpen) listener_.onReset(stream, resetCode::protocol, reason, false);
}

// Only marks the stream closed. Callers still hold a reference to the record, so erasing is left
// to forgetIfDone().
void streamMux::closeIfDone(std::uint32_t stream, state& s) {
  if (!s.open || !s.sendEnded || !s.recvEnded) return;
  s.open = false;
  --open_;
  outbox_.dropGrant(stream);
}

// A closed record with frames still queued is kept, so that the limits on streams_.size() also
// bound what waits to be written.
void streamMux::forgetIfDone(std::uint32_t stream) {
  auto it = streams_.find(stream);
  if (it != streams_.end() && !it->second.open && !outbox_.holds(stream)) streams_.erase(it);
}

Result<streamMux::state*> streamMux::local(std::uint32_t stream) {
  auto it = streams_.find(stream);
  if (lost_ || it == streams_.end() || !it->second.open)
    return fail(idText(stream) + " is not open");
  return &it->second;
}

// Reports only the step from nothing to something: credit going from 0 to 256 is told, from 256 to
// 512 is not. While a piece waits, sendable() is 0 before and after, so a grant stays silent and
// nextFrame() reports later.
void streamMux::notifyIfWritable(std::uint32_t stream, bool wasSendable) {
  if (!wasSendable && sendable(stream) > 0) listener_.onWritable(stream);
}

Result<std::uint32_t> streamMux::open(const RequestHead& head, std::string body, bool end) {
  if (settings_.role != muxRole::server) return fail("only the server opens streams");
  if (lost_) return fail("the tunnel is gone");
  if (open_ >= settings_.maxStreams)
    return fail("too many streams open (" + std::to_string(open_) + ")");
  // Closed streams whose last frames the writer has not taken yet count too.
  if (streams_.size() >= 2 * settings_.maxStreams)
    return fail("too many streams waiting to be written (" + std::to_string(streams_.size()) + ")");
  // One more increment would wrap to 0, and the client takes only rising ids.
  if (lastId_ == UINT32_MAX) return fail("stream ids used up on this tunnel");
  const bool upgrade = asksUpgrade(head.Header);
  if (upgrade && (end || !body.empty()))
    return fail("an upgrade request sends no body before its 101");
  // The stream has no record yet, so the limit sendable() would give is worked out from the peer's
  // window.
  if (body.size() > std::min<std::size_t>(settings_.peerWindow, maxPiece))
    return fail("a first piece of " + std::to_string(body.size()) + " bytes, over the credit");
  const std::string text = encodeRequestHead(head);
  if (text.size() > maxHeadText)
    return fail("a request head of " + std::to_string(text.size()) + " bytes, over the limit");
  // Taken after the last check, so a failed open uses up no id and leaves no record.
  const std::uint32_t id = ++lastId_;
  auto& s = streams_[id];
  s = state{.upgradeAsked = upgrade,
            .sendCredit = settings_.peerWindow,
            .recvCredit = settings_.localWindow};
  ++open_;
  // Read before the body is moved away; its size afterwards is not to be relied on.
  const std::size_t bytes = body.size();
  outbox_.push(id, headMessage(id, end, text, std::move(body)), false);
  sent(id, s, bytes, end);
  return id;
}

Result<void> streamMux::answer(std::uint32_t stream, const AnswerHead& head, std::string body,
                               bool end) {
  return answer(stream, head.Status, head.Header, std::move(body), end);
}

Result<void> streamMux::answer(std::uint32_t stream, std::int64_t status,
                               const headerFields& header, std::string body, bool end) {
  if (settings_.role != muxRole::client) return fail("only the client answers");
  auto s = local(stream);
  if (!s) return std::unexpected(s.error());
  state& st = **s;
  if (st.answerHead) return fail(idText(stream) + " has its answer head already");
  if (status == 101 && !st.upgradeAsked) return fail(idText(stream) + " did not ask to upgrade");
  // sendable() would not do here: it is 0 on the client until the answer head is marked sent.
  if (body.size() > std::min<std::size_t>(st.sendCredit, maxPiece))
    return fail("a first piece of " + std::to_string(body.size()) + " bytes, over the credit");
  const std::string text = encodeAnswerHead(status, header);
  if (text.size() > maxHeadText) return fail("answer head too large");
  st.answerHead = true;
  // Refusing an upgrade ends nothing here. The server answers with an end mark, which onData()
  // lets through, and that closes the request direction.
  st.upgraded = status == 101;
  const std::size_t bytes = body.size();
  outbox_.push(stream, headMessage(stream, end, text, std::move(body)), false);
  sent(stream, st, bytes, end);
  return {};
}

Result<void> streamMux::send(std::uint32_t stream, std::string body, bool end) {
  auto s = local(stream);
  if (!s) return std::unexpected(s.error());
  state& st = **s;
  if (!maySendData(st)) return fail(idText(stream) + " may not send data now");
  if (body.empty() && !end) return fail("an empty piece without the end flag");
  const std::size_t may = sendable(stream);
  // An empty end mark passes even when may is 0, so a direction can be ended while a piece waits
  // or the credit is used up.
  if (body.size() > may)
    return fail("a piece of " + std::to_string(body.size()) + " bytes where " +
                std::to_string(may) + " may go");
  const std::size_t bytes = body.size();
  const auto h = dataHeader(stream, end);
  outbox_.push(stream, {std::string(h.data(), h.size()), std::move(body)}, bytes > 0);
  sent(stream, st, bytes, end);
  return {};
}

// Frames queued earlier are not dropped here. The closed record stays until nextFrame() takes the
// last of them, and what the peer still sends meanwhile is ignored by live().
Result<void> streamMux::reset(std::uint32_t stream, resetCode code, std::string_view reason) {
  auto s = local(stream);
  if (!s) return std::unexpected(s.error());
  (*s)->open = false;
  --open_;
  outbox_.dropGrant(stream);
  outbox_.push(stream, {encodeReset(stream, code, reason), {}}, false);
  return {};
}

Result<void> streamMux::drained(std::uint32_t stream, std::size_t n) {
  auto it = streams_.find(stream);
  // Bytes handed on after the stream closed need no credit.
  if (lost_ || it == streams_.end() || !it->second.open) return {};
  state& s = it->second;
  // Also keeps the subtraction below from wrapping.
  if (n > s.held)
    return fail("drained " + std::to_string(n) + " bytes of " + idText(stream) + ", only " +
                std::to_string(s.held) + " delivered");
  s.held -= static_cast<std::uint32_t>(n);
  // The peer sends no more, so credit would be of no use to it.
  if (s.recvEnded) return {};
  s.ungranted += static_cast<std::uint32_t>(n);
  // Grants in steps of a quarter window keep them few; a consumer that has taken
  // everything gets the rest at once so that a small window never stalls.
  if (s.ungranted > 0 && (s.ungranted >= settings_.localWindow / 4 || s.held == 0)) {
    // With a window of 1024 the step is 256: draining 100 waits, 156 more grants 256, then 700 is
    // granted at once. The last 68 are below the step but leave held at 0, so they go too.
    outbox_.grant(stream, s.ungranted);
    // Raised as soon as the grant is queued; the peer cannot use it before it has arrived, so
    // nothing it sends in good order is refused.
    s.recvCredit += s.ungranted;
    s.ungranted = 0;
  }
  return {};
}

void streamMux::tunnelLost(std::string_view reason) {
  if (lost_) return;
  // Set first, so that a listener calling tunnelLost() again returns at once.
  lost_ = true;
  std::vector<std::uint32_t> ids;
  for (const auto& [id, s] : streams_)
    if (s.open) ids.push_back(id);
  // The map has no order of its own; sorting reports the streams by rising id.
  std::ranges::sort(ids);
  streams_.clear();
  outbox_ = streamOutbox();
  open_ = 0;
  // Told from the copied ids once everything is cleared, so a callback cannot disturb the loop,
  // and its calls find the tunnel lost.
  for (std::uint32_t id : ids) listener_.onReset(id, resetCode::cancel, reason, false);
}

std::size_t streamMux::sendable(std::uint32_t stream) const {
  auto it = streams_.find(stream);
  if (lost_ || it == streams_.end() || !maySendData(it->second) || outbox_.holdsPiece(stream))
    return 0;
  return std::min<std::size_t>(it->second.sendCredit, maxPiece);
}

std::optional<outgoingFrame> streamMux::nextFrame() {
  if (lost_) return std::nullopt;
  auto p = outbox_.pull();
  if (!p) return std::nullopt;
  // Must follow the pull: while the outbox holds the stream's last frame, the record is not
  // erased.
  forgetIfDone(p->stream);
  // A piece taken frees the stream's one place in the queue.
  if (p->piece) notifyIfWritable(p->stream, false);
  return std::move(p->frame);
}

// -1 means there is no record, 0 that the credit is used up. A closed stream still waiting to be
// written shows its last figure.
std::int64_t streamMux::credit(std::uint32_t stream) const {
  auto it = streams_.find(stream);
  return it == streams_.end() ? std::int64_t{-1} : std::int64_t{it->second.sendCredit};
}

std::int64_t streamMux::peerCredit(std::uint32_t stream) const {
  auto it = streams_.find(stream);
  return it == streams_.end() ? std::int64_t{-1} : std::int64_t{it->second.recvCredit};
}

}  // namespace protocol::stream
