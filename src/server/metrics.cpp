/*
 * Counts what the server does and renders the totals as text for a scrape. Each finished request
 * adds to its status class, the byte totals and the duration histogram; errors and connected
 * tunnels are counted separately. The counters are atomics changed without a lock, so render reads
 * them one after another while they may still move, and evens out the one place where that would
 * show within a family.
 */
#include "server/metrics.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace server {

namespace {

// The names stand in the order of errorKind, because k indexes them. The assertion checks only how
// many there are, so a new kind needs its name at the same position.
const char* errorName(int k) {
  static constexpr const char* names[] = {"no_tunnel",    "client_gone",     "timeout",
                                          "too_large",    "bad_request",     "bad_response",
                                          "unauthorized", "forbidden",       "body_memory",
                                          "visitor_gone", "answer_too_large"};
  static_assert(std::size(names) == static_cast<std::size_t>(errorKind::count));
  return names[k];
}

// For short lines only: snprintf cuts what exceeds 159 characters, line feed included. The long
// HELP texts are therefore appended directly.
void line(std::string& out, const char* format, auto... args) {
  char buf[160];
  std::snprintf(buf, sizeof buf, format, args...);
  out += buf;
}

// Returns the type that %llu expects, whatever type std::uint64_t is on the platform.
unsigned long long get(const std::atomic<std::uint64_t>& a) {
  return a.load(std::memory_order_relaxed);
}

}  // namespace

void serverMetrics::request(int status, std::uint64_t bytesIn, std::uint64_t bytesOut,
                            std::chrono::nanoseconds took) {
  const int cls = status / 100;
  // Status 499 gives class 4 and lands in byClass_[3]. A status outside 100 to 599 has no class
  // but still counts in the totals below.
  if (cls >= 1 && cls <= 5) byClass_[cls - 1].fetch_add(1, std::memory_order_relaxed);
  bytesIn_.fetch_add(bytesIn, std::memory_order_relaxed);
  bytesOut_.fetch_add(bytesOut, std::memory_order_relaxed);
  const double seconds = std::chrono::duration<double>(took).count();
  // The bounds ascend, so the first that fits is the smallest: 0.03 s goes to the 0.05 bucket,
  // exactly 0.025 s to the 0.025 one. A request over 30 s enters no bucket and shows only in
  // count_.
  for (std::size_t i = 0; i < bucketBounds.size(); ++i) {
    if (seconds <= bucketBounds[i]) {
      buckets_[i].fetch_add(1, std::memory_order_relaxed);
      break;
    }
  }
  count_.fetch_add(1, std::memory_order_relaxed);
  sumMicros_.fetch_add(static_cast<std::uint64_t>(took.count() / 1000), std::memory_order_relaxed);
}

std::string serverMetrics::render() const {
  std::string out;
  out += "# HELP pelorin_tunnels_online Tunnel clients connected now.\n";
  out += "# TYPE pelorin_tunnels_online gauge\n";
  line(out, "pelorin_tunnels_online %lld\n",
       static_cast<long long>(tunnels_.load(std::memory_order_relaxed)));
  out += "# HELP pelorin_requests_total Public requests answered, by status class.\n";
  out += "# TYPE pelorin_requests_total counter\n";
  for (int c = 0; c < 5; ++c)
    line(out, "pelorin_requests_total{code=\"%dxx\"} %llu\n", c + 1, get(byClass_[c]));
  out +=
      "# HELP pelorin_errors_total Public requests the server answered itself, and bad "
      "answers from tunnel clients, by cause.\n";
  out += "# TYPE pelorin_errors_total counter\n";
  for (int k = 0; k < static_cast<int>(errorKind::count); ++k)
    line(out, "pelorin_errors_total{cause=\"%s\"} %llu\n", errorName(k), get(errors_[k]));
  out += "# HELP pelorin_received_bytes_total Body bytes of public requests.\n";
  out += "# TYPE pelorin_received_bytes_total counter\n";
  line(out, "pelorin_received_bytes_total %llu\n", get(bytesIn_));
  out += "# HELP pelorin_sent_bytes_total Body bytes of answers to public requests.\n";
  out += "# TYPE pelorin_sent_bytes_total counter\n";
  line(out, "pelorin_sent_bytes_total %llu\n", get(bytesOut_));
  out +=
      "# HELP pelorin_request_duration_seconds Time from a public request's headers to the "
      "end of its answer.\n";
  out += "# TYPE pelorin_request_duration_seconds histogram\n";
  unsigned long long cumulative = 0;
  for (std::size_t i = 0; i < bucketBounds.size(); ++i) {
    // Each exported bucket includes the smaller ones: stored counts of 2 and 3 are written as 2
    // and 5.
    cumulative += get(buckets_[i]);
    line(out, "pelorin_request_duration_seconds_bucket{le=\"%g\"} %llu\n", bucketBounds[i],
         cumulative);
  }
  // A request may be seen in its bucket before it is seen in count_. If 8 are in buckets and
  // count_ reads 7, 8 is written, so +Inf never falls below the last bucket.
  const auto count = std::max<unsigned long long>(get(count_), cumulative);
  line(out, "pelorin_request_duration_seconds_bucket{le=\"+Inf\"} %llu\n", count);
  line(out, "pelorin_request_duration_seconds_sum %.6f\n",
       static_cast<double>(get(sumMicros_)) / 1e6);
  line(out, "pelorin_request_duration_seconds_count %llu\n", count);
  return out;
}

}  // namespace server
