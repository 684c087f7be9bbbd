#include "server/answer_intake.h"

#include <algorithm>
#include <string_view>

#include "protocol/wire.h"

namespace server {

answerIntake::answerIntake(bodyBudget& budget, std::uint64_t maxMessage,
                           std::function<bool(const std::string&)> waits)
    : budget_(budget), maxMessage_(maxMessage), waits_(std::move(waits)), hold_(budget.empty()) {}

std::span<char> answerIntake::room(std::size_t hint) {
  hint = std::max<std::size_t>(hint, 1);
  // A hint past the first read is what the frame being read still holds: past the limit,
  // the message is skipped before a byte of it is kept.
  if (!skipping_ && hint > firstRead && text_.size() + hint > maxMessage_)
    skip(answerDropped::tooLarge);
  if (skipping_) {
    if (scratch_.empty()) scratch_.resize(skipRead);
    return {scratch_.data(), scratch_.size()};
  }
  // Up to one byte past the limit: enough to know the message is too large.
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(
      hint, maxMessage_ + 1 - std::min<std::uint64_t>(text_.size(), maxMessage_)));
  const std::size_t need = text_.size() + want;
  if (need > text_.capacity()) {
    // Doubling, as the string itself would, so that the hold is what is allocated.
    const std::size_t grown = std::max(need, 2 * text_.capacity());
    if (!hold_.resize(grown)) {
      skip(answerDropped::noMemory);
      return room(hint);
    }
    text_.reserve(grown);
    hold_.resize(text_.capacity());  // the same, unless the library rounds up
  }
  roomAt_ = text_.size();
  text_.resize(need);
  return {text_.data() + roomAt_, want};
}

answerIntake::step answerIntake::arrived(std::size_t n, bool done) {
  step s;
  if (skipping_ && !id_ && seen_ == 0 && n > 0) {
    // Skipped from its first part on (no room, or a frame too large): its start still names
    // the request to answer.
    id_ = protocol::responseIdFromStart(std::string_view(scratch_.data(), n));
  }
  seen_ += n;
  if (!skipping_) {
    text_.resize(roomAt_ + n);
    if (text_.size() > maxMessage_) {
      skip(answerDropped::tooLarge);
    } else if (!id_ && roomAt_ < idSearch) {
      id_ = protocol::responseIdFromStart(std::string_view(text_).substr(0, idSearch));
      // An answer nobody waits for is not kept, unless it is here whole already.
      if (id_ && !done && !waits_(*id_)) skip(answerDropped::no);
    }
  }
  s.skipBegan = std::exchange(skipNews_, false);
  if (skipping_) {
    if (done) {
      s.skippedEnd = true;
      reset();
    }
  } else {
    s.whole = done;
  }
  return s;
}

answerIntake::message answerIntake::take() {
  message m{std::move(text_), std::move(hold_)};
  reset();
  return m;
}

void answerIntake::skip(answerDropped why) {
  skipping_ = true;
  skipNews_ = true;
  dropped_ = why;
  letGo(text_);
  hold_.release();
}

void answerIntake::reset() {
  letGo(text_);
  hold_ = budget_.empty();
  id_.reset();
  skipping_ = false;
  dropped_ = answerDropped::no;
  roomAt_ = 0;
  seen_ = 0;
  scratch_ = std::vector<char>();
}

}  // namespace server
