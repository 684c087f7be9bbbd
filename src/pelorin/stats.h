#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

#include "base/mutex.h"

using duration = std::chrono::nanoseconds;

// What one redraw of the dashboard needs, read consistently.
struct statsSnapshot {
  std::string status;
  std::string lastErr;
  std::uint64_t total = 0;
  std::int64_t open = 0;
  std::uint64_t errors = 0;
  duration p50{0};
  duration p90{0};
};

// The one record shared by start-up, the sessions, their workers and the dashboard.
// The fixed fields are written before any second thread exists and only read afterwards.
// Never copied: it is shared by reference for the whole life of the process.
struct tunnelStats {
  static constexpr std::size_t latencyWindow = 200;

  std::string publicURL;
  std::string localURL;
  std::string server;
  std::chrono::steady_clock::time_point startedAt;

  std::atomic<std::uint64_t> total{0};
  std::atomic<std::int64_t> open{0};
  std::atomic<std::uint64_t> errors{0};

  tunnelStats() = default;
  tunnelStats(const tunnelStats&) = delete;
  tunnelStats& operator=(const tunnelStats&) = delete;

  // Replaces the status and the last error together.
  void setStatus(std::string status, std::string lastErr);
  // Status, counters and the p50/p90 of the newest latencies; sorts outside the locks.
  statsSnapshot snapshot() const;
  // Appends one latency, keeping only the newest 200.
  void recordLatency(duration d);

 private:
  mutable base::sharedMutex statusMu;
  std::string status GUARDED_BY(statusMu) = "starting";
  std::string lastErr GUARDED_BY(statusMu);

  mutable base::mutex latMu;
  std::deque<duration> latencies GUARDED_BY(latMu);
};
