#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

// Runs each task at once on a thread of its own: an idle thread when there is one, else a
// new one. Never queues and never bounds the number of threads; a thread idle for the keep
// time ends.
class workerPool {
 public:
  // Starts a detached thread that runs body; throws, as std::thread does, when it cannot.
  using threadStarter = std::function<void(std::function<void()> body)>;

  explicit workerPool(std::chrono::milliseconds keep = std::chrono::seconds(60),
                      threadStarter starter = detachedThread);
  // Lets idle threads go and waits for the running tasks to end.
  ~workerPool();
  workerPool(const workerPool&) = delete;
  workerPool& operator=(const workerPool&) = delete;

  // Runs the task on a thread; fails, and drops the task unrun, when no thread can be had.
  Result<void> start(std::function<void()> task);

  // Threads alive and threads waiting for work, for tests.
  std::size_t threads() const;
  std::size_t idle() const;

 private:
  struct idleThread;
  void loop(std::function<void()> task);

  static void detachedThread(std::function<void()> body);

  std::chrono::milliseconds keep_;
  threadStarter starter_;
  mutable base::mutex mu_;
  std::vector<idleThread*> idle_ GUARDED_BY(mu_);  // most recently idle last
  std::size_t threads_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  base::condition ended_;
};

// The pool of the process's request workers. Never destroyed.
workerPool& requestWorkers();
