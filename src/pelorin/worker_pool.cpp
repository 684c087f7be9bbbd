/*
 * Hands each task to a parked thread or starts one for it. A thread parks by putting a record from
 * its own stack into the idle list; either a starter takes the record out to give it a task, or
 * the thread does so itself on leaving. The thread count, changed under the same mutex, is what
 * destruction waits on.
 */
#include "pelorin/worker_pool.h"

#include <algorithm>
#include <thread>

struct workerPool::idleThread {
  std::condition_variable wake;
  std::function<void()> task;
};

workerPool::workerPool(std::chrono::milliseconds keep, threadStarter starter)
    : keep_(keep), starter_(std::move(starter)) {}

void workerPool::detachedThread(std::function<void()> body) {
  std::thread(std::move(body)).detach();
}

Result<void> workerPool::start(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      idleThread* t = idle_.back();
      idle_.pop_back();
      t->task = std::move(task);
      t->wake.notify_one();
      return {};
    }
    // Counted before the thread exists, so that destruction waits for it too; a refusal takes it
    // back below.
    ++threads_;
  }
  // The system may refuse a thread (a limit on processes, or memory): the caller answers for
  // the task instead.
  try {
    starter_([this, task = std::move(task)]() mutable { loop(std::move(task)); });
    return {};
  } catch (const std::exception& e) {
    std::lock_guard lock(mu_);
    --threads_;
    ended_.notify_all();
    return fail(std::string("cannot start a worker thread: ") + e.what());
  }
}

void workerPool::loop(std::function<void()> task) {
  idleThread self;
  for (;;) {
    task();
    // Frees what the task captured before the thread goes idle, perhaps for the whole keep time.
    task = nullptr;
    std::unique_lock lock(mu_);
    idle_.push_back(&self);
    bool woken = self.wake.wait_for(lock, keep_, [&] { return self.task || stopping_; });
    // With a task, start has already removed the record; otherwise it must go before self leaves
    // the stack.
    if (!woken || !self.task) {
      idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
      --threads_;
      ended_.notify_all();
      return;
    }
    task = std::move(self.task);
    self.task = nullptr;
  }
}

workerPool::~workerPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  for (idleThread* t : idle_) t->wake.notify_one();
  ended_.wait(lock, [&] { return threads_ == 0; });
}

std::size_t workerPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

std::size_t workerPool::idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

workerPool& requestWorkers() {
  // Leaked on purpose: its threads may outlive static destruction.
  static workerPool* pool = new workerPool;
  return *pool;
}
