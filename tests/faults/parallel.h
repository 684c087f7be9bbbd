#pragma once

#include <functional>
#include <thread>
#include <vector>

namespace faults {

// Runs every case on a thread of its own and waits for all: cases that each wait for the
// client's own timers (the 3 s reconnect pause, the 15 s and 60 s limits) cost their
// longest wait, not the sum. Each case must bound its own waits.
inline void inParallel(const std::vector<std::function<void()>>& cases) {
  std::vector<std::thread> threads;
  threads.reserve(cases.size());
  for (const auto& c : cases) threads.emplace_back(c);
  for (auto& t : threads) t.join();
}

}  // namespace faults
