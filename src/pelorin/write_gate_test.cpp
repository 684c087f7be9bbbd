/*
 * Checks with competing threads that writeGate serves its waiters in arrival order and never lets
 * two holders in together.
 */
#include "pelorin/write_gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Waits (bounded) until n writers queue for the slot.
bool waitForWaiters(writeGate& g, std::size_t n) {
  // Gives up after 2000 sleeps of 1 ms, so a writer that never queues fails the test instead of
  // hanging it.
  for (int i = 0; i < 2000 && g.waiting() < n; ++i) std::this_thread::sleep_for(1ms);
  return g.waiting() == n;
}

TEST(WriteGate, ServesWaitersInArrivalOrder) {
  writeGate gate;
  std::mutex mu;
  std::vector<int> order;
  gate.acquire();
  std::vector<std::thread> writers;
  for (int i = 0; i < 5; ++i) {
    writers.emplace_back([&, i] {
      writeGate::slot held(gate);
      std::lock_guard lock(mu);
      order.push_back(i);
    });
    // Writer i must hold its ticket before writer i + 1 starts, or the scheduler would decide the
    // order. The main thread's own hold is not counted, so i = 0 waits for one waiter.
    ASSERT_TRUE(waitForWaiters(gate, static_cast<std::size_t>(i + 1)));
  }
  gate.release();
  for (auto& w : writers) w.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(gate.waiting(), 0u);
}

TEST(WriteGate, OneHolderAtATime) {
  writeGate gate;
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&] {
      for (int j = 0; j < 200; ++j) {
        writeGate::slot held(gate);
        int now = ++inside;
        most = std::max(most.load(), now);
        --inside;
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(most.load(), 1);
}

}  // namespace
