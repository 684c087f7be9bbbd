/*
 * Exercises the pool with real threads: reuse of an idle one, tasks running side by side, ending
 * after the keep time, and a starter that throws. Promises tell when a task has run, but a thread
 * parks or ends only after that, so the tests poll the pool's counts with one-millisecond sleeps,
 * 2000 at most.
 */
#include "pelorin/worker_pool.h"

#include <gtest/gtest.h>

#include <future>
#include <system_error>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, ReusesAnIdleThreadAndNeverQueues) {
  workerPool pool(10s);
  std::promise<std::thread::id> first;
  pool.start([&] { first.set_value(std::this_thread::get_id()); });
  auto firstID = first.get_future().get();
  for (int i = 0; i < 2000 && pool.idle() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(pool.idle(), 1u);

  std::promise<std::thread::id> second;
  pool.start([&] { second.set_value(std::this_thread::get_id()); });
  EXPECT_EQ(second.get_future().get(), firstID) << "the idle thread takes the task";
  // Parked again, the thread takes one of the four tasks below and three new ones start, hence
  // four in total.
  for (int i = 0; i < 2000 && pool.idle() == 0; ++i) std::this_thread::sleep_for(1ms);

  // Tasks that block each other run at once, each on a thread of its own.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  for (int i = 0; i < 4; ++i) {
    // Each task holds its own copy of the future, so it needs none of the test's locals after the
    // wait.
    pool.start([&, released] {
      ++started;
      released.wait();
    });
  }
  for (int i = 0; i < 2000 && started < 4; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(started.load(), 4);
  EXPECT_EQ(pool.threads(), 4u);
  release.set_value();
}

TEST(WorkerPool, IdleThreadsEndAfterTheKeepTime) {
  workerPool pool(20ms);
  std::promise<void> ran;
  pool.start([&] { ran.set_value(); });
  ran.get_future().wait();
  for (int i = 0; i < 2000 && pool.threads() > 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pool.threads(), 0u);
}

TEST(WorkerPool, AThreadTheSystemRefusesFailsTheStartAndLeavesNothingCounted) {
  bool refuse = true;
  workerPool pool(10s, [&](std::function<void()> body) {
    // Plays the system's refusal; what() joins the text "thread" and the message of EAGAIN with a
    // colon.
    if (refuse) throw std::system_error(EAGAIN, std::generic_category(), "thread");
    std::thread(std::move(body)).detach();
  });
  bool ran = false;
  auto started = pool.start([&] { ran = true; });
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text,
            "cannot start a worker thread: thread: " + std::generic_category().message(EAGAIN));
  EXPECT_FALSE(ran);
  EXPECT_EQ(pool.threads(), 0u);

  refuse = false;
  std::promise<void> done;
  ASSERT_TRUE(pool.start([&] { done.set_value(); }));
  EXPECT_EQ(done.get_future().wait_for(5s), std::future_status::ready) << "the pool still works";
}

}  // namespace
