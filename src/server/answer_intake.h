#pragma once

// One tunnel client's messages as they arrive in parts: each is collected whole within the
// largest size a client may send and within the body budget, or skipped (read and thrown
// away part by part) once it is too large, finds no room, or answers a request nobody waits
// for any more. The transport reads; this decides where the bytes go.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "server/body_budget.h"
#include "server/tunnels.h"

namespace server {

class answerIntake {
 public:
  // How far into a message its id is looked for: a client writes it first.
  static constexpr std::size_t idSearch = 64 << 10;
  // What the transport is asked for when it knows nothing of what is coming; a larger hint
  // is the rest of the frame being read.
  static constexpr std::size_t firstRead = 4 << 10;
  // The scratch area a skipped message is read into.
  static constexpr std::size_t skipRead = 64 << 10;

  // waits: whether a request with this id is still waiting for its answer.
  answerIntake(bodyBudget& budget, std::uint64_t maxMessage,
               std::function<bool(const std::string&)> waits);

  // Where the next part of the message goes: room for up to hint bytes (what the transport
  // knows is coming), or a scratch area while the message is skipped.
  std::span<char> room(std::size_t hint);

  struct step {
    bool skipBegan = false;   // this message is skipped from now on: see id() and dropped()
    bool whole = false;       // the message is complete: take() it
    bool skippedEnd = false;  // a skipped message has ended
  };
  // n bytes arrived in the last room; done: the message ended with them.
  step arrived(std::size_t n, bool done);

  // The message's id once its start showed it.
  const std::optional<std::string>& id() const { return id_; }
  // Why the message is skipped (no: nobody waits for it).
  answerDropped dropped() const { return dropped_; }
  std::uint64_t maxMessage() const { return maxMessage_; }

  // After a whole step: the message and the budget it takes; the next message starts.
  struct message {
    std::string text;
    bodyHold hold;
  };
  message take();

 private:
  void skip(answerDropped why);
  void reset();

  bodyBudget& budget_;
  const std::uint64_t maxMessage_;
  std::function<bool(const std::string&)> waits_;
  std::string text_;
  bodyHold hold_;
  std::optional<std::string> id_;
  bool skipping_ = false;
  bool skipNews_ = false;  // skipping began since the last step
  answerDropped dropped_ = answerDropped::no;
  std::size_t roomAt_ = 0;  // where the last room began in text_
  std::uint64_t seen_ = 0;  // bytes of this message so far
  std::vector<char> scratch_;
};

}  // namespace server
