#pragma once

// For the .cpp files of src/net that drive libcurl; includes curl's header.

#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>

#include "net/exchange_multi.h"

namespace net {

// A thread of its own that runs a client's asynchronous exchanges, all together on an event
// loop of its own, as a connection's I/O thread runs its exchanges (loopExchanges): over
// plain HTTP to an address on connections of ours, anything else through libcurl. It sleeps
// only in the loop's wait, woken by the sockets of its exchanges or by new work.
class exchangeThread {
 public:
  // Starts the thread. keep holds what the exchanges' contexts live in, for as long as the
  // thread runs; at most maxConnections kept-alive connections stay open on each side.
  static Result<std::shared_ptr<exchangeThread>> start(std::shared_ptr<const void> keep,
                                                       std::size_t maxConnections);
  ~exchangeThread();
  exchangeThread(const exchangeThread&) = delete;
  exchangeThread& operator=(const exchangeThread&) = delete;

  // Hands an exchange over; the thread starts it at its next turn (at once when called on
  // the thread itself). After stop it fails at once, on the calling thread.
  void add(std::unique_ptr<pendingExchange> p);

  // Exchanges handed over that have not ended; read from any thread.
  std::size_t load() const;

  // Fails every exchange that has not ended and ends the thread. Waits for it, unless called
  // on the thread itself (from a done that drops the client's last reference).
  void stop();

 private:
  struct loop;
  explicit exchangeThread(std::shared_ptr<const void> keep);

  std::shared_ptr<const void> keep_;
  std::unique_ptr<loop> loop_;
  std::thread thread_;
  std::once_flag stopped_;
};

}  // namespace net
