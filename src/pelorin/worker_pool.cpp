#include "pelorin/worker_pool.h"

#include <algorithm>
#include <thread>

// Both under the pool's mu_ (which the analysis cannot name from here).
struct workerPool::idleThread {
  base::condition wake;
  std::function<void()> task;
};

workerPool::workerPool(std::chrono::milliseconds keep, threadStarter starter)
    : keep_(keep), starter_(std::move(starter)) {}

void workerPool::detachedThread(std::function<void()> body) {
  std::thread(std::move(body)).detach();
}

Result<void> workerPool::start(std::function<void()> task) {
  {
    base::lock lock(mu_);
    if (!idle_.empty()) {
      idleThread* t = idle_.back();
      idle_.pop_back();
      t->task = std::move(task);
      t->wake.notifyOne();
      return {};
    }
    ++threads_;
  }
  // The system may refuse a thread (a limit on processes, or memory): the caller answers for
  // the task instead.
  try {
    starter_([this, task = std::move(task)]() mutable { loop(std::move(task)); });
    return {};
  } catch (const std::exception& e) {
    base::lock lock(mu_);
    --threads_;
    ended_.notifyAll();
    return fail(std::string("cannot start a worker thread: ") + e.what());
  }
}

void workerPool::loop(std::function<void()> task) {
  idleThread self;
  for (;;) {
    task();
    task = nullptr;
    base::lock lock(mu_);
    idle_.push_back(&self);
    const auto until = std::chrono::steady_clock::now() + keep_;
    while (!self.task && !stopping_)
      if (!self.wake.waitUntil(mu_, until)) break;
    if (!self.task) {
      idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
      --threads_;
      ended_.notifyAll();
      return;
    }
    task = std::move(self.task);
    self.task = nullptr;
  }
}

workerPool::~workerPool() {
  base::lock lock(mu_);
  stopping_ = true;
  for (idleThread* t : idle_) t->wake.notifyOne();
  while (threads_ != 0) ended_.wait(mu_);
}

std::size_t workerPool::threads() const {
  base::lock lock(mu_);
  return threads_;
}

std::size_t workerPool::idle() const {
  base::lock lock(mu_);
  return idle_.size();
}

workerPool& requestWorkers() {
  // Leaked on purpose: its threads may outlive static destruction.
  static workerPool* pool = new workerPool;
  return *pool;
}
