#include "pelorin/stream_side.h"

#include <algorithm>
#include <utility>

#include "pelorin/stream_answer_head.h"
#include "pelorin/stream_request.h"
#include "protocol/messages.h"
#include "text/strings.h"

namespace ps = protocol::stream;

namespace {

// Bytes in the writer's hands at once: two pieces, enough to keep the socket busy and few
// enough that the mux, not a queue behind it, decides what goes next; small frames up to
// that fill one write together.
constexpr std::size_t writerBytes = 2 * ps::maxPiece;

bool asksUpgrade(const protocol::HeaderMap& h) {
  return std::ranges::any_of(h, [](const auto& f) { return text::equalFold(f.first, "Upgrade"); });
}

}  // namespace

std::optional<std::string> answerHello(std::string_view message, ps::Hello& offer) {
  auto hello = ps::decodeHello(message);
  if (!hello || !ps::names(*hello, ps::extensionName)) return std::nullopt;
  offer = std::move(*hello);
  return ps::encodeHello({{std::string(ps::extensionName)}, clientStreamWindow});
}

// One exchange's answer, handed to the side by stream id: once the stream is gone, or the
// side, what still comes is dropped.
struct streamSide::sink : net::answerSink {
  std::weak_ptr<streamSide> side;
  std::uint32_t id;

  sink(std::weak_ptr<streamSide> s, std::uint32_t i) : side(std::move(s)), id(i) {}
  void head(int status, net::headFields fields) override {
    if (auto s = side.lock()) s->appHead(id, status, fields);
  }
  void piece(std::string_view bytes) override {
    if (auto s = side.lock()) s->appPiece(id, bytes);
  }
  void end() override {
    if (auto s = side.lock()) s->appEnd(id);
  }
  void failed(Error why) override {
    if (auto s = side.lock()) s->appFailed(id, why.text);
  }
  void bodyTaken(std::size_t n) override {
    if (auto s = side.lock()) s->bodyTaken(id, n);
  }
};

std::shared_ptr<streamSide> streamSide::create(std::uint32_t peerWindow, net::url local,
                                               tunnelStats& stats, wiring w,
                                               std::size_t maxStreams) {
  return std::shared_ptr<streamSide>(
      new streamSide(peerWindow, std::move(local), stats, std::move(w), maxStreams));
}

streamSide::streamSide(std::uint32_t peerWindow, net::url local, tunnelStats& stats, wiring w,
                       std::size_t maxStreams)
    : local_(std::move(local)),
      stats_(stats),
      wiring_(std::move(w)),
      maxStreams_(std::max<std::size_t>(maxStreams, 1)),
      mux_({ps::muxRole::client, clientStreamWindow, peerWindow, maxStreams}, *this) {}

streamSide::~streamSide() {
  tunnelLost("the tunnel client's session ended");
}

Result<void> streamSide::receive(std::string_view message) {
  // A new stream over the limit is refused by the mux and never reaches onRequest; it counts
  // as a request answered with an error.
  bool refusing = false;
  if (message.size() >= ps::frameHeaderSize &&
      message[0] == static_cast<char>(ps::frameKind::head)) {
    const auto* b = reinterpret_cast<const unsigned char*>(message.data());
    const std::uint32_t id = (std::uint32_t{b[2]} << 24) | (std::uint32_t{b[3]} << 16) |
                             (std::uint32_t{b[4]} << 8) | std::uint32_t{b[5]};
    refusing = id > highestId_ && mux_.openStreams() >= maxStreams_;
    highestId_ = std::max(highestId_, id);
  }
  auto r = mux_.receive(message);
  if (r && refusing) {
    stats_.total.fetch_add(1);
    stats_.errors.fetch_add(1);
  }
  if (!r) return fail("stream/1: the server sent a message that cannot be read: " + r.error().text);
  pump();
  return {};
}

void streamSide::tunnelLost(std::string_view reason) {
  mux_.tunnelLost(reason);  // each open stream comes back through onReset
  streams_.clear();
}

std::size_t streamSide::keptBytes() const {
  std::size_t n = 0;
  for (const auto& [id, s] : streams_) n += s.kept.size() - s.keptAt;
  return n;
}

streamSide::stream* streamSide::find(std::uint32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

void streamSide::onRequest(std::uint32_t id, ps::RequestHead head, std::string_view body,
                           bool end) {
  stats_.total.fetch_add(1);
  stats_.open.fetch_add(1);
  stream& s = streams_[id];
  s.started = std::chrono::steady_clock::now();
  s.upgradeAsked = asksUpgrade(head.Header);
  s.requestEnded = end;
  auto req = streamRequest(local_, std::move(head), body, end);
  if (!req) return failStream(id, req.error().text);
  auto flow = wiring_.start(std::move(*req), std::make_shared<sink>(weak_from_this(), id));
  // The exchange may have ended before start returned (an app that cannot be reached).
  stream* live = find(id);
  if (live == nullptr) {
    if (flow) flow->cancel();
    return;
  }
  live->flow = std::move(flow);
  if (!end && !body.empty()) live->flow->feed(std::string(body));
}

void streamSide::onData(std::uint32_t id, std::string_view body, bool end) {
  stream* s = find(id);
  if (s == nullptr || !s->flow) return;
  auto flow = s->flow;  // feeding may end the exchange and with it the record
  if (!body.empty()) flow->feed(std::string(body));
  if (!end) return;
  if (stream* after = find(id)) after->requestEnded = true;
  flow->endBody();
  closeIfDone(id);
}

void streamSide::onReset(std::uint32_t id, ps::resetCode, std::string_view, bool) {
  stream* s = find(id);
  if (s == nullptr) return;
  // The visitor is gone, or the tunnel: the app's connection is closed at once.
  auto flow = std::move(s->flow);
  finish(id);
  if (flow) flow->cancel();
}

void streamSide::onWritable(std::uint32_t id) {
  sendKept(id);
}

void streamSide::appHead(std::uint32_t id, int status, const net::headFields& fields) {
  stream* s = find(id);
  if (s == nullptr || s->head || s->headSent) return;
  if (status == 101 && !s->upgradeAsked) {
    failStream(id, "the app answered 101 to a request that did not ask to upgrade");
    return pump();
  }
  s->head = streamAnswerFields(status, fields);
  s->status = status;
  s->upgraded = status == 101;
  // The head waits for the rest of this turn, so that a small answer's body and end leave
  // with it in one message.
  wiring_.later([weak = weak_from_this(), id] {
    if (auto side = weak.lock()) {
      side->sendHead(id);
      side->pump();
    }
  });
}

void streamSide::appPiece(std::uint32_t id, std::string_view bytes) {
  stream* s = find(id);
  if (s == nullptr || bytes.empty() || s->answerEnded || s->sendEnded) return;
  if (s->keptAt == s->kept.size()) {
    s->kept.clear();
    s->keptAt = 0;
  }
  s->kept.append(bytes);
  if (s->head) {
    // A first piece as large as a frame takes need not wait for more.
    if (s->kept.size() < ps::maxPiece) return;
    sendHead(id);
  } else {
    sendKept(id);
  }
  pump();
}

void streamSide::appEnd(std::uint32_t id) {
  stream* s = find(id);
  if (s == nullptr || s->answerEnded) return;
  s->answerEnded = true;
  if (s->head)
    sendHead(id);
  else
    sendKept(id);
  pump();
}

void streamSide::appFailed(std::uint32_t id, const std::string& why) {
  stream* s = find(id);
  if (s == nullptr) return;
  s->flow.reset();  // over already: nothing to cancel
  failStream(id, why);
  pump();
}

void streamSide::bodyTaken(std::uint32_t id, std::size_t n) {
  // More than was handed over is the transport's miscount, never the server's: no credit.
  if (find(id) == nullptr || !mux_.drained(id, n)) return;
  pump();
}

void streamSide::sendHead(std::uint32_t id) {
  stream* s = find(id);
  if (s == nullptr || !s->head) return;
  const std::size_t have = s->kept.size() - s->keptAt;
  const auto room = static_cast<std::size_t>(std::max<std::int64_t>(mux_.credit(id), 0));
  const std::size_t n = std::min({have, room, ps::maxPiece});
  const bool end = s->answerEnded && n == have;
  auto sent = mux_.answer(id, s->status, *s->head, s->kept.substr(s->keptAt, n), end);
  s->head.reset();
  if (!sent) return failStream(id, sent.error().text);
  s->headSent = true;
  s->keptAt += n;
  s->sendEnded = end;
  if (s->upgraded) {
    // A pipe's latency is the time to open it, not its life.
    stats_.recordLatency(std::chrono::steady_clock::now() - s->started);
    s->latencyRecorded = true;
  }
  if (end) return closeIfDone(id);
  sendKept(id);
}

void streamSide::sendKept(std::uint32_t id) {
  stream* s = find(id);
  if (s == nullptr || !s->headSent || s->sendEnded) return;
  while (s->keptAt < s->kept.size()) {
    const std::size_t n = std::min(mux_.sendable(id), s->kept.size() - s->keptAt);
    if (n == 0) break;
    const bool end = s->answerEnded && s->keptAt + n == s->kept.size();
    if (!mux_.send(id, s->kept.substr(s->keptAt, n), end)) return;
    s->keptAt += n;
    s->sendEnded = end;
  }
  if (s->keptAt < s->kept.size()) {
    // Out of credit: the app's socket waits, and no more than this piece is held.
    if (s->paused || !s->flow) return;
    s->paused = true;
    s->flow->pause();
    return;
  }
  s->kept.clear();
  s->keptAt = 0;
  if (s->answerEnded && !s->sendEnded) {
    if (!mux_.send(id, {}, true)) return;
    s->sendEnded = true;
  }
  if (s->sendEnded) return closeIfDone(id);
  if (s->paused && s->flow) {
    s->paused = false;
    s->flow->resume();
  }
}

void streamSide::failStream(std::uint32_t id, const std::string& why) {
  stream* s = find(id);
  if (s == nullptr) return;
  // Before its head is sent on, the visitor gets an error page: the exchange failed.
  if (!s->headSent) stats_.errors.fetch_add(1);
  (void)mux_.reset(id, ps::resetCode::failed, why);
  auto flow = std::move(s->flow);
  finish(id);
  if (flow) flow->cancel();
}

void streamSide::closeIfDone(std::uint32_t id) {
  stream* s = find(id);
  if (s == nullptr || !s->sendEnded) return;
  // After a non-101 answer to an upgrade request the server ends the request direction
  // itself: wait for that end mark.
  if (!s->requestEnded && !s->upgradeAsked) {
    // The app answered without reading the whole request body: the rest is not wanted. The
    // reset stops the upload and leaves the answer, ended before it, whole.
    (void)mux_.reset(id, ps::resetCode::cancel, "the app answered before reading the whole body");
    auto flow = std::move(s->flow);
    finish(id);
    if (flow) flow->cancel();
    return;
  }
  if (s->requestEnded) finish(id);
}

void streamSide::finish(std::uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  stats_.open.fetch_sub(1);
  if (!it->second.latencyRecorded)
    stats_.recordLatency(std::chrono::steady_clock::now() - it->second.started);
  streams_.erase(it);
}

void streamSide::pump() {
  if (pumping_ || writeFailed_) return;
  pumping_ = true;
  while (inWriter_ < writerBytes) {
    auto f = mux_.nextFrame();
    if (!f) break;
    const std::size_t n = f->size();
    inWriter_ += n;
    std::vector<std::string> parts;
    parts.push_back(std::move(f->header));
    if (!f->piece.empty()) parts.push_back(std::move(f->piece));
    wiring_.write(std::move(parts), [weak = weak_from_this(), n](const Result<void>& written) {
      auto side = weak.lock();
      if (!side) return;
      side->inWriter_ -= n;
      // A failed write closes the connection: the session ends and the tunnel with it.
      if (!written) side->writeFailed_ = true;
      side->pump();
    });
  }
  pumping_ = false;
}
