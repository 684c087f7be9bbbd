#include "protocol/stream_outbox.h"

#include "protocol/stream_frames.h"

namespace protocol::stream {

void streamOutbox::push(std::uint32_t stream, outgoingFrame f, bool roundRobin) {
  auto& b = boxes_[stream];
  bytes_ += f.size();
  b.frames.push_back({std::move(f), roundRobin});
  if (b.frames.size() == 1) file(stream, b);
}

void streamOutbox::grant(std::uint32_t stream, std::uint32_t increment) {
  auto& b = boxes_[stream];
  b.grant += increment;
  if (!b.inGrants) b.inGrants = grants_.insert(grants_.end(), stream);
}

std::optional<streamOutbox::pulled> streamOutbox::pull() {
  if (!grants_.empty()) {
    const std::uint32_t stream = grants_.front();
    auto& b = boxes_.at(stream);
    grants_.pop_front();
    b.inGrants.reset();
    const auto c = encodeCredit(stream, b.grant);
    b.grant = 0;
    pulled out{stream, outgoingFrame{std::string(c.data(), c.size()), {}}, false};
    eraseIfEmpty(stream);
    return out;
  }
  ring* from = !control_.empty() ? &control_ : !pieces_.empty() ? &pieces_ : nullptr;
  if (from == nullptr) return std::nullopt;
  const std::uint32_t stream = from->front();
  return takeFrame(stream, boxes_.at(stream));
}

streamOutbox::pulled streamOutbox::takeFrame(std::uint32_t stream, box& b) {
  unfile(b);
  pulled out{stream, std::move(b.frames.front().frame), false};
  out.piece = !out.frame.piece.empty();
  b.frames.pop_front();
  bytes_ -= out.frame.size();
  // Filed again at the back of its ring: that is the round-robin.
  if (!b.frames.empty()) file(stream, b);
  eraseIfEmpty(stream);
  return out;
}

void streamOutbox::drop(std::uint32_t stream) {
  auto it = boxes_.find(stream);
  if (it == boxes_.end()) return;
  unfile(it->second);
  if (it->second.inGrants) grants_.erase(*it->second.inGrants);
  for (const auto& e : it->second.frames) bytes_ -= e.frame.size();
  boxes_.erase(it);
}

void streamOutbox::dropGrant(std::uint32_t stream) {
  auto it = boxes_.find(stream);
  if (it == boxes_.end() || !it->second.inGrants) return;
  grants_.erase(*it->second.inGrants);
  it->second.inGrants.reset();
  it->second.grant = 0;
  eraseIfEmpty(stream);
}

bool streamOutbox::holdsPiece(std::uint32_t stream) const {
  auto it = boxes_.find(stream);
  if (it == boxes_.end()) return false;
  for (const auto& e : it->second.frames)
    if (!e.frame.piece.empty()) return true;
  return false;
}

std::uint32_t streamOutbox::grantPending(std::uint32_t stream) const {
  auto it = boxes_.find(stream);
  return it == boxes_.end() ? 0 : it->second.grant;
}

void streamOutbox::file(std::uint32_t stream, box& b) {
  if (b.frames.front().roundRobin)
    b.inPieces = pieces_.insert(pieces_.end(), stream);
  else
    b.inControl = control_.insert(control_.end(), stream);
}

void streamOutbox::unfile(box& b) {
  if (b.inControl) control_.erase(*b.inControl);
  if (b.inPieces) pieces_.erase(*b.inPieces);
  b.inControl.reset();
  b.inPieces.reset();
}

void streamOutbox::eraseIfEmpty(std::uint32_t stream) {
  auto it = boxes_.find(stream);
  if (it != boxes_.end() && it->second.frames.empty() && !it->second.inGrants) boxes_.erase(it);
}

}  // namespace protocol::stream
