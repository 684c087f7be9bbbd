#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "load_plan.h"

// A large answer body checked in pieces: its size and a few decoded ranges.
struct bodySample {
  bool used = false;
  std::size_t size = 0;
  std::vector<std::pair<std::size_t, std::string>> pieces;  // offset, bytes
};

// Collects the outcome of each measured request and reports the figures.
class tally {
 public:
  using clock = std::chrono::steady_clock;

  explicit tally(const loadPlan& plan) : plan_(plan) { latencies_.reserve(plan.requests); }

  // Checks one answer against the plan; counts it as an error when it does not match.
  void answer(clock::duration latency, std::int64_t status, std::string_view body);
  void answer(clock::duration latency, std::int64_t status, const bodySample& sample);
  void error(std::string_view what);

  void start() { start_ = clock::now(); }
  void stop() { stop_ = clock::now(); }

  // The measured phase has run for the plan's duration, if it sets one.
  bool overTime() const {
    return plan_.duration.count() > 0 && clock::now() - start_ >= plan_.duration;
  }

  std::size_t done() const { return latencies_.size() + errors_; }
  std::size_t errors() const { return errors_; }

  // One line of JSON: requests, errors, seconds, req_s, mb_s, p50/p90/p99/max in µs, and the
  // first error's text.
  std::string report() const;

 private:
  bool statusMatches(std::int64_t status);
  void passed(clock::duration latency, std::size_t bodyBytes);

  const loadPlan& plan_;
  std::vector<clock::duration> latencies_;
  std::size_t errors_ = 0;
  std::size_t bodyBytes_ = 0;
  std::string firstError_;
  clock::time_point start_{}, stop_{};
};
