#pragma once

// What the tests of the client's asynchronous exchanges share: the outcomes they wait for,
// and an event loop on a thread of its own to run them on.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"
#include "net/exchange_multi.h"
#include "net/http_client.h"
#include "net/loop_exchanges.h"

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

// An event loop on a thread of its own, with exchanges on it, as a connection's I/O thread
// has them.
class loopThread {
 public:
  loopThread() : thread_([this] { io_.run(); }) {}
  ~loopThread() {
    if (thread_.joinable()) {
      EXPECT_TRUE(stop());
    }
  }

  net::loopExchanges& exchanges() { return exchanges_; }

  // Runs f on the loop's thread.
  void onLoop(std::function<void()> f) { boost::asio::post(io_, std::move(f)); }

  // Winds the exchanges down and lets the loop stop: whether it did within 10 s.
  bool stop() {
    std::promise<void> ended;
    auto endedFuture = ended.get_future();
    onLoop([this] { exchanges_.windDown(); });
    work_.reset();
    std::thread waiter([this, &ended] {
      thread_.join();
      ended.set_value();
    });
    bool stopped = endedFuture.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!stopped) io_.stop();  // the test fails; the loop still has to end
    waiter.join();
    exchanges_.loopEnded();
    return stopped;
  }

 private:
  boost::asio::io_context io_;
  net::loopExchanges exchanges_{io_, net::maxKeptConnections};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::thread thread_;
};
