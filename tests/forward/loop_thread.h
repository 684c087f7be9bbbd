#pragma once

// What the tests of the client's exchanges share: the outcomes they wait for, and a client
// loop with an HTTP client on it, as a session has them.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "net/http/http_client.h"
#include "net/loop/client_loop.h"

// Collects the outcomes of asynchronous exchanges and waits for them, bounded.
class outcomes {
 public:
  std::function<void(Result<net::httpAnswer>)> sink() {
    return [this](Result<net::httpAnswer> r) {
      std::lock_guard lock(mu_);
      got_.push_back(std::move(r));
      changed_.notify_all();
    };
  }
  std::vector<Result<net::httpAnswer>> await(std::size_t n) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Result<net::httpAnswer>> got_;
};

// A client loop and an HTTP client on it; exchanges start on the loop's thread (onLoop) or
// are handed over from the test's.
class loopThread {
 public:
  explicit loopThread(std::chrono::milliseconds limit)
      : loop_(*net::clientLoop::start()),
        client_(std::make_shared<net::httpClient>(loop_, limit)) {}
  ~loopThread() {
    if (!stopped_) {
      EXPECT_TRUE(stop());
    }
  }
  loopThread(const loopThread&) = delete;
  loopThread& operator=(const loopThread&) = delete;

  net::httpClient& client() { return *client_; }

  // Runs f on the loop's thread.
  void onLoop(std::function<void()> f) { loop_->post(std::move(f)); }

  // Winds the loop down: whether it ended within 10 s.
  bool stop() {
    stopped_ = true;
    loop_->windDown();
    return loop_->awaitEnd(std::chrono::seconds(10));
  }

 private:
  std::shared_ptr<net::clientLoop> loop_;
  std::shared_ptr<net::httpClient> client_;
  bool stopped_ = false;
};
