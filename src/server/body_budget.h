#pragma once

// The memory the server lets request and answer bodies take while it holds them whole: every
// body and the message that carries it are counted, by their real allocations, from the
// moment they are read until they are let go. No Asio here: waiters are plain callbacks.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/mutex.h"

namespace server {

class bodyBudget;

// Bytes taken from a budget; given back when the hold ends (or shrinks). Move-only, and used
// by one thread at a time.
class bodyHold {
 public:
  bodyHold() = default;
  bodyHold(bodyHold&& o) noexcept
      : budget_(std::exchange(o.budget_, nullptr)), bytes_(std::exchange(o.bytes_, 0)) {}
  bodyHold& operator=(bodyHold&& o) noexcept;
  bodyHold(const bodyHold&) = delete;
  bodyHold& operator=(const bodyHold&) = delete;
  ~bodyHold() { release(); }

  std::uint64_t bytes() const { return bytes_; }
  // Makes the hold n bytes: growing takes the difference if the budget has it (false, and
  // nothing changes, when not); shrinking gives the difference back.
  bool resize(std::uint64_t n);
  void release() { resize(0); }

 private:
  friend class bodyBudget;
  bodyHold(bodyBudget* b, std::uint64_t n) : budget_(b), bytes_(n) {}
  bodyBudget* budget_ = nullptr;
  std::uint64_t bytes_ = 0;
};

// A fixed amount of memory for bodies, shared by every connection. Thread-safe.
//
// A hold larger than smallHold may fill the budget only up to seven eighths: the last eighth
// is for small bodies, so that a flood of uploads cannot starve the visitors whose requests
// are small.
class bodyBudget {
 public:
  static constexpr std::uint64_t smallHold = 256 << 10;

  explicit bodyBudget(std::uint64_t limit) : limit_(limit) {}
  bodyBudget(const bodyBudget&) = delete;
  bodyBudget& operator=(const bodyBudget&) = delete;

  std::uint64_t limit() const { return limit_; }
  std::uint64_t inUse() const { return used_.load(std::memory_order_relaxed); }
  // The largest hold this budget can ever give, even when nothing else is held.
  std::uint64_t largestHold() const { return limit_ - limit_ / 8; }

  // A hold of n bytes, if they fit now.
  std::optional<bodyHold> take(std::uint64_t n);
  // An empty hold of this budget, to grow with resize().
  bodyHold empty() { return bodyHold(this, 0); }

  // Calls wake once, from whichever thread gives bytes back next. The ticket cancels it.
  using ticket = std::uint64_t;
  ticket whenFreed(std::function<void()> wake);
  void cancel(ticket t);

  // Its gauges, in the Prometheus text format.
  std::string metricsText() const;

 private:
  friend class bodyHold;
  // Adds delta to the bytes in use if the total for a hold of holdSize stays within the limit.
  bool grow(std::uint64_t delta, std::uint64_t holdSize);
  void giveBack(std::uint64_t n);

  const std::uint64_t limit_;
  std::atomic<std::uint64_t> used_{0};
  std::atomic<bool> anyWaiting_{false};
  base::mutex mu_;
  std::map<ticket, std::function<void()>> waiting_ GUARDED_BY(mu_);
  ticket next_ GUARDED_BY(mu_) = 0;
};

// Gives a string's memory back. Assigning an empty string does not: it keeps the capacity.
inline void letGo(std::string& s) {
  std::string().swap(s);
}

// The largest message a tunnel client may send: a Response whose body is maxBody bytes, in
// base64, with room for its head.
std::uint64_t largestAnswerMessage(std::uint64_t maxBody);
inline constexpr std::uint64_t answerHeadRoom = 1 << 20;

// At most the size of the Request message for a body of bodyBytes whose head (method, target,
// host and fields) has headBytes: the body in base64, the head with every byte escaped.
std::uint64_t requestMessageBound(std::uint64_t bodyBytes, std::uint64_t headBytes);

// The default budget for a machine: a quarter of its memory, or of the cgroup's limit when
// that is lower (memTotal and cgroupLimit in bytes; nullopt: unknown or no limit), at least
// 64 MiB. The rest is for what bodies cost besides their own bytes (socket buffers, the
// allocator's slack), the rest of the server and the machine's other programs.
std::uint64_t defaultBodyMemory(std::optional<std::uint64_t> memTotal,
                                std::optional<std::uint64_t> cgroupLimit);
// The same, read from /proc/meminfo and this process's cgroup (v2 memory.max, or v1
// memory.limit_in_bytes).
std::uint64_t defaultBodyMemory();

// The parts, as pure functions of the files' text.
std::optional<std::uint64_t> memTotalFrom(std::string_view procMeminfo);
// "max" or a v1 limit near 2^63 is no limit.
std::optional<std::uint64_t> memoryLimitFrom(std::string_view memoryMax);

}  // namespace server
