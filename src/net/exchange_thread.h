#pragma once

// For the .cpp files of src/net that drive libcurl; includes curl's header.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/http_exchange.h"

namespace net {

// The one thread that runs a client's asynchronous exchanges, all together on one libcurl
// multi handle: they share its kept-alive connections, and the thread sleeps only in
// curl_multi_poll, woken by the sockets of its exchanges or by new work. Each exchange's
// hops run one after another on one easy handle; its done is called on this thread.
class exchangeThread {
 public:
  using doneFn = std::function<void(Result<httpAnswer>)>;

  // One exchange with the request it owns.
  struct pending {
    pending(httpRequest r, const exchangeContext& ctx, exchange::clock::time_point deadline,
            doneFn d)
        : req(std::move(r)), ex(req, ctx, deadline), done(std::move(d)) {}
    httpRequest req;
    exchange ex;
    doneFn done;
    // Started with a crowd in flight: it opens a connection of its own and closes it after.
    bool crowded = false;
    CURL* h = nullptr;
    std::size_t slot = 0;  // its place among the exchanges in flight
  };

  // Starts the thread. keep holds what the exchanges' contexts live in, for as long as the
  // thread runs; at most maxConnections kept-alive connections stay open.
  static Result<std::shared_ptr<exchangeThread>> start(std::shared_ptr<const void> keep,
                                                       std::size_t maxConnections);
  ~exchangeThread();
  exchangeThread(const exchangeThread&) = delete;
  exchangeThread& operator=(const exchangeThread&) = delete;

  // Hands an exchange over; the thread starts it at its next turn. After stop it fails at
  // once, on the calling thread.
  void add(std::unique_ptr<pending> p);

  // Exchanges handed over that have not ended.
  std::size_t load() const { return load_.load(std::memory_order_relaxed); }

  // Fails every exchange that has not ended and ends the thread. Waits for it, unless called
  // on the thread itself (from a done that drops the client's last reference).
  void stop();

 private:
  exchangeThread(std::shared_ptr<const void> keep, std::size_t maxConnections);
  void loop();
  void begin(std::unique_ptr<pending> p);
  void hopEnded(CURL* h, CURLcode rc);
  bool launch(pending& p);
  void unstarted(pending& p, Result<httpAnswer> outcome);  // its done, no longer counted
  void end(pending* p, Result<httpAnswer> outcome);
  void failAll();
  CURL* takeHandle();
  void giveHandle(CURL* h);

  std::shared_ptr<const void> keep_;
  CURLM* multi_;
  std::size_t maxIdle_;
  std::thread thread_;

  std::mutex mu_;
  std::vector<std::unique_ptr<pending>> queue_;  // guarded by mu_
  bool stopping_ = false;                        // guarded by mu_
  std::atomic<std::size_t> load_{0};

  // The thread's own: exchanges whose hop is in the multi handle, and easy handles to reuse.
  std::vector<pending*> inFlight_;
  std::vector<CURL*> idle_;
};

}  // namespace net
