#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"

namespace server {

// Keeps a flood of like events (refused tunnel clients, say) from flooding the log: per key
// (an address and a cause), the first event of an interval is written at once and the rest
// are counted; when the interval has passed, one line says how many there were:
//   refused a tunnel client from 192.0.2.1:40112 with 401: unknown token (and 4998 more like it
//   in the last 10 s)
// Memory stays bounded: at most maxKeys keys are tracked; events of further keys share one.
// Safe to use from any thread.
class logLimiter {
 public:
  using clock = std::chrono::steady_clock;

  explicit logLimiter(clock::duration interval, std::size_t maxKeys = 4096);

  // The lines to write for one event now: none when one like it was written this interval,
  // else the event's own line, after the summary of the key's interval that has just ended.
  std::vector<std::string> note(std::string_view key, std::string line, clock::time_point now);

  // The summaries of the intervals that have ended by now; their keys are forgotten.
  std::vector<std::string> sweep(clock::time_point now);

 private:
  struct window {
    clock::time_point start;
    std::uint64_t suppressed = 0;
    std::string last;  // the latest suppressed event's line
  };
  std::string summary(const window& w) const;

  const clock::duration interval_;
  const std::size_t maxKeys_;
  base::mutex mu_;
  std::unordered_map<std::string, window> windows_ GUARDED_BY(mu_);
};

}  // namespace server
