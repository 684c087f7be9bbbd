/*
 * Walks one budget through taking, failing to grow, waking, moving and releasing, with the count
 * checked along the way, then checks the default size and its parsers on fixed text. Neither test
 * reads the machine's own files, so results do not depend on where they run.
 */
#include "server/body_budget.h"

#include <gtest/gtest.h>

namespace {

using server::bodyBudget;

constexpr std::uint64_t MiB = 1 << 20;

TEST(BodyBudget, HoldsTakeAndGiveBackAndLargeOnesLeaveAnEighthToSmallOnes) {
  bodyBudget b(8 * MiB);
  auto large = b.take(6 * MiB);
  ASSERT_TRUE(large);
  EXPECT_FALSE(b.take(2 * MiB));  // large: only up to 7 MiB in all
  // One byte past the largest hold of an 8 MiB budget, 8 - 8 / 8 = 7 MiB.
  EXPECT_FALSE(large->resize(7 * MiB + 1));
  EXPECT_EQ(large->bytes(), 6 * MiB);  // a failed growth changes nothing
  auto small = b.take(bodyBudget::smallHold);
  ASSERT_TRUE(small);  // small ones may use the last eighth
  EXPECT_EQ(b.inUse(), 6 * MiB + bodyBudget::smallHold);

  int woken = 0;
  b.whenFreed([&] { ++woken; });
  const auto cancelled = b.whenFreed([&] { woken += 100; });
  b.cancel(cancelled);
  ASSERT_TRUE(large->resize(MiB));  // shrinking gives back, and wakes the waiters once
  EXPECT_EQ(woken, 1);
  auto moved = std::move(*large);
  small.reset();
  // The moved-from hold gives nothing back, so the 1 MiB is still counted, once.
  EXPECT_EQ(b.inUse(), MiB);
  moved.release();
  EXPECT_EQ(b.inUse(), 0u);
  // Two more give-backs came after the first; a waiter is forgotten once called.
  EXPECT_EQ(woken, 1);
}

TEST(BodyBudget, DefaultIsAQuarterOfTheMemoryOrOfTheCgroupLimit) {
  struct row {
    std::optional<std::uint64_t> total, cgroup;
    std::uint64_t want;
  };
  // The last row knows neither figure and gets a quarter of the assumed 2 GiB.
  for (const auto& r :
       {row{16384 * MiB, std::nullopt, 4096 * MiB}, row{16384 * MiB, 1024 * MiB, 256 * MiB},
        row{1024 * MiB, 16384 * MiB, 256 * MiB},
        row{128 * MiB, std::nullopt, 64 * MiB},  // at least 64 MiB
        row{std::nullopt, std::nullopt, 512 * MiB}})
    EXPECT_EQ(server::defaultBodyMemory(r.total, r.cgroup), r.want);

  EXPECT_EQ(server::memTotalFrom("MemTotal:       16314444 kB\nMemFree: 1 kB\n"),
            16314444ull * 1024);
  EXPECT_EQ(server::memTotalFrom("MemFree: 1 kB\n"), std::nullopt);
  EXPECT_EQ(server::memoryLimitFrom("536870912\n"), 512 * MiB);
  EXPECT_EQ(server::memoryLimitFrom("max\n"), std::nullopt);
  EXPECT_EQ(server::memoryLimitFrom("9223372036854771712\n"), std::nullopt);  // v1: none
}

}  // namespace
