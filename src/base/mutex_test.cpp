#include "base/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

struct box {
  base::mutex mu;
  base::condition changed;
  int value GUARDED_BY(mu) = 0;
};

TEST(Mutex, ConditionWakesTheWaiterAndKeepsTheLockHeld) {
  box b;
  std::jthread setter([&] {
    base::lock l(b.mu);
    b.value = 1;
    b.changed.notifyAll();
  });
  base::lock l(b.mu);
  while (b.value == 0) b.changed.wait(b.mu);
  EXPECT_EQ(b.value, 1);
  // Still held after the wait: try_lock from here would deadlock a std::mutex, so ask another
  // thread.
  bool free = true;
  std::thread([&] {
    free = b.mu.try_lock();
    if (free) b.mu.unlock();
  }).join();
  EXPECT_FALSE(free);
}

TEST(Mutex, TimedWaitsTellATimeoutAndUnlockRelocks) {
  box b;
  base::lock l(b.mu);
  EXPECT_FALSE(b.changed.waitFor(b.mu, 1ms));
  EXPECT_FALSE(b.changed.waitUntil(b.mu, std::chrono::steady_clock::now()));
  l.unlock();
  ASSERT_TRUE(b.mu.try_lock());  // really released
  b.mu.unlock();
  l.relock();
  b.value = 2;
}

}  // namespace
