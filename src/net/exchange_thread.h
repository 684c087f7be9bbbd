#pragma once

// For the .cpp files of src/net that drive libcurl; includes curl's header.

#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/exchange_multi.h"

namespace net {

// A thread of its own that runs a client's asynchronous exchanges, all together on one
// libcurl multi handle: it sleeps only in curl_multi_poll, woken by the sockets of its
// exchanges or by new work.
class exchangeThread {
 public:
  // Starts the thread. keep holds what the exchanges' contexts live in, for as long as the
  // thread runs; at most maxConnections kept-alive connections stay open.
  static Result<std::shared_ptr<exchangeThread>> start(std::shared_ptr<const void> keep,
                                                       std::size_t maxConnections);
  ~exchangeThread();
  exchangeThread(const exchangeThread&) = delete;
  exchangeThread& operator=(const exchangeThread&) = delete;

  // Hands an exchange over; the thread starts it at its next turn. After stop it fails at
  // once, on the calling thread.
  void add(std::unique_ptr<pendingExchange> p);

  // Exchanges handed over that have not ended.
  std::size_t load() const { return multi_.load(); }

  // Fails every exchange that has not ended and ends the thread. Waits for it, unless called
  // on the thread itself (from a done that drops the client's last reference).
  void stop();

 private:
  exchangeThread(std::shared_ptr<const void> keep, std::size_t maxConnections);
  void loop();
  void failAll();

  std::shared_ptr<const void> keep_;
  exchangeMulti multi_;  // the thread's own, but for its load
  std::thread thread_;

  std::mutex mu_;
  std::vector<std::unique_ptr<pendingExchange>> queue_;  // guarded by mu_
  bool stopping_ = false;                                // guarded by mu_
};

}  // namespace net
