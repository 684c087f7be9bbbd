#include "server/log_limiter.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using server::logLimiter;
using lines = std::vector<std::string>;

TEST(LogLimiter, OneLinePerKeyAndIntervalThenACount) {
  logLimiter limit(10s);
  const logLimiter::clock::time_point t0{};
  EXPECT_EQ(limit.note("a|401", "a 1", t0), lines{"a 1"});
  // Another key has a window of its own.
  EXPECT_EQ(limit.note("b|401", "b 1", t0 + 1s), lines{"b 1"});
  for (int i = 2; i <= 5000; ++i)
    EXPECT_TRUE(limit.note("a|401", "a " + std::to_string(i), t0 + 9s).empty());
  EXPECT_TRUE(limit.sweep(t0 + 9999ms).empty());
  // The summary shows the last suppressed line, so that it and the count add up to all.
  EXPECT_EQ(limit.sweep(t0 + 10s), lines{"a 5000 (and 4998 more like it in the last 10 s)"});
  // b's window ended with nothing held back: no line, and the key is forgotten.
  EXPECT_TRUE(limit.sweep(t0 + 11s).empty());
  EXPECT_EQ(limit.note("a|401", "a again", t0 + 12s), lines{"a again"});
}

TEST(LogLimiter, AnEventAfterTheIntervalBringsTheSummaryFirst) {
  logLimiter limit(10s);
  const logLimiter::clock::time_point t0{};
  limit.note("k", "first", t0);
  limit.note("k", "held", t0 + 2s);
  // One held back: it is written as it was, without a count.
  EXPECT_EQ(limit.note("k", "next", t0 + 10s), (lines{"held", "next"}));
  EXPECT_TRUE(limit.note("k", "x", t0 + 11s).empty());
  EXPECT_TRUE(limit.note("k", "y", t0 + 12s).empty());
  EXPECT_EQ(limit.sweep(t0 + 20s), lines{"y (and 1 more like it in the last 10 s)"});
}

TEST(LogLimiter, ManyKeysShareOnePlaceWhenTheTableIsFull) {
  logLimiter limit(10s, 4);
  const logLimiter::clock::time_point t0{};
  int written = 0;
  for (int i = 0; i < 1000; ++i)
    written += static_cast<int>(limit.note("addr" + std::to_string(i), "line", t0).size());
  // Three keys of their own and one for all the rest.
  EXPECT_EQ(written, 4);
  auto summaries = limit.sweep(t0 + 10s);
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0], "line (and 995 more like it in the last 10 s)");
}

}  // namespace
