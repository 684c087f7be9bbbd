/*
 * Turns the answers of a measured phase into counts, latencies and one line of JSON. An answer has
 * its status checked first, then its body, whole or sampled, and ends either in passed, which
 * records a latency, or in error, which only counts. Latency figures and throughput therefore
 * cover passed answers alone. The report divides by the time between start_ and stop_, so both
 * must be set before it is asked for.
 */
#include "tally.h"

#include <algorithm>
#include <cstdio>

bool tally::statusMatches(std::int64_t status) {
  if (status == plan_.expectStatus) return true;
  error("status " + std::to_string(status));
  return false;
}

// The payload counts both directions: a 1000-byte answer to a 500-byte upload adds 1500 to
// bodyBytes_.
void tally::passed(clock::duration latency, std::size_t bodyBytes) {
  latencies_.push_back(latency);
  bodyBytes_ += bodyBytes + plan_.uploadBytes;
}

void tally::answer(clock::duration latency, std::int64_t status, std::string_view body) {
  if (!statusMatches(status)) return;
  // expectBody takes precedence over expectBodyBytes; with neither set, any body passes.
  if (!plan_.expectBody.empty()
          ? body != plan_.expectBody
          : plan_.expectBodyBytes > 0 && body.size() != plan_.expectBodyBytes) {
    error("body of " + std::to_string(body.size()) + " bytes does not match");
    return;
  }
  passed(latency, body.size());
}

void tally::answer(clock::duration latency, std::int64_t status, const bodySample& sample) {
  if (!statusMatches(status)) return;
  const std::size_t expected =
      !plan_.expectBody.empty() ? plan_.expectBody.size() : plan_.expectBodyBytes;
  bool ok = expected == 0 || sample.size == expected;
  // The size is tested first because && then skips substr, which throws when an offset lies past
  // the end of expectBody.
  for (const auto& [offset, bytes] : sample.pieces)
    ok = ok && (plan_.expectBody.empty() ||
                std::string_view(plan_.expectBody).substr(offset, bytes.size()) == bytes);
  if (!ok) {
    error("body of " + std::to_string(sample.size) + " bytes does not match");
    return;
  }
  passed(latency, sample.size);
}

void tally::error(std::string_view what) {
  if (errors_++ == 0) firstError_ = what;
}

namespace {

// JSON string contents for our own short texts: only quotes, backslashes and controls matter.
std::string escaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
  }
  return out;
}

}  // namespace

std::string tally::report() const {
  auto sorted = latencies_;
  std::sort(sorted.begin(), sorted.end());
  auto percentile = [&](double p) -> double {
    if (sorted.empty()) return 0;
    // Rounds to the nearest rank: with 10 latencies, p = 0.90 gives 0.9 * 9 + 0.5 = 8.6, cut to
    // index 8, the ninth smallest.
    auto i = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return std::chrono::duration<double, std::micro>(sorted[i]).count();
  };
  const double seconds = std::chrono::duration<double>(stop_ - start_).count();
  const double ok = static_cast<double>(latencies_.size());
  char line[512];
  // The format stops inside the open first_error string, so the error text is appended outside the
  // fixed buffer.
  std::snprintf(line, sizeof line,
                R"({"requests":%zu,"errors":%zu,"seconds":%.6f,"req_s":%.1f,"mb_s":%.2f,)"
                R"("min_us":%.1f,"p50_us":%.1f,"p90_us":%.1f,"p99_us":%.1f,"max_us":%.1f,)"
                R"("first_error":")",
                latencies_.size(), errors_, seconds, seconds > 0 ? ok / seconds : 0.0,
                seconds > 0 ? static_cast<double>(bodyBytes_) / seconds / 1e6 : 0.0,
                percentile(0.0), percentile(0.50), percentile(0.90), percentile(0.99),
                percentile(1.0));
  return line + escaped(firstError_) + "\"}";
}
