#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace server {

// Why the server answered a public request itself, or a tunnel misbehaved.
enum class errorKind {
  noTunnel,
  clientGone,
  timeout,
  tooLarge,
  badRequest,
  badResponse,
  unauthorized,    // a visitor without the basic-auth login a tunnel asks for
  forbidden,       // a visitor outside a tunnel's allow-list
  bodyMemory,      // no room in the memory for bodies (-body-memory), now or ever
  visitorGone,     // the visitor left before its answer came
  answerTooLarge,  // a tunnel client's message larger than it may send
  count
};

// Counters of the whole server, safe to change from any thread (relaxed atomics: each value is
// independent, and a scrape may see one request counted in one family and not yet in another).
class serverMetrics {
 public:
  void tunnelUp() { tunnels_.fetch_add(1, std::memory_order_relaxed); }
  void tunnelDown() { tunnels_.fetch_sub(1, std::memory_order_relaxed); }
  void error(errorKind k) { errors_[static_cast<int>(k)].fetch_add(1, std::memory_order_relaxed); }
  // One public request answered: its status, body bytes received and sent, time taken.
  void request(int status, std::uint64_t bytesIn, std::uint64_t bytesOut,
               std::chrono::nanoseconds took);

  // Prometheus text exposition format, version 0.0.4.
  std::string render() const;

  static constexpr std::array<double, 12> bucketBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                          0.5,   1,    2.5,   5,    10,  30};

 private:
  std::atomic<std::int64_t> tunnels_{0};
  std::array<std::atomic<std::uint64_t>, 5> byClass_{};  // 1xx .. 5xx
  std::array<std::atomic<std::uint64_t>, static_cast<int>(errorKind::count)> errors_{};
  std::atomic<std::uint64_t> bytesIn_{0}, bytesOut_{0};
  std::array<std::atomic<std::uint64_t>, bucketBounds.size()> buckets_{};  // not cumulative
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint64_t> sumMicros_{0};
};

}  // namespace server
