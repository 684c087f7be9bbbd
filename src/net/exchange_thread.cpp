#include "net/exchange_thread.h"

#include <system_error>

namespace net {

namespace {

// With nothing to do the thread sleeps this long at most; new work wakes it at once.
constexpr int idleWaitMs = 60'000;

constexpr std::string_view closedCause = "the HTTP client was closed before the answer came";

}  // namespace

exchangeThread::exchangeThread(std::shared_ptr<const void> keep, std::size_t maxConnections)
    : keep_(std::move(keep)), multi_(maxConnections) {}

Result<std::shared_ptr<exchangeThread>> exchangeThread::start(std::shared_ptr<const void> keep,
                                                              std::size_t maxConnections) {
  std::shared_ptr<exchangeThread> t(new exchangeThread(std::move(keep), maxConnections));
  if (t->multi_.handle() == nullptr) {
    return fail("net/http: cannot start the exchange thread: out of memory");
  }
  try {
    // The thread holds its own reference: it may be the last to go (see stop).
    t->thread_ = std::thread([t] { t->loop(); });
  } catch (const std::system_error& e) {
    return fail(std::string("net/http: cannot start the exchange thread: ") + e.what());
  }
  return t;
}

exchangeThread::~exchangeThread() {
  if (thread_.joinable()) thread_.detach();  // destroyed on the thread itself
}

void exchangeThread::add(std::unique_ptr<pendingExchange> p) {
  bool wake = false;
  std::unique_ptr<pendingExchange> refused;
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      refused = std::move(p);
    } else {
      // The thread takes the whole queue at each turn: one wake-up per batch is enough.
      wake = queue_.empty();
      queue_.push_back(std::move(p));
      multi_.admit();
    }
  }
  if (refused) {
    refused->done(refused->ex.abandon(closedCause));
    return;
  }
  if (wake) curl_multi_wakeup(multi_.handle());
}

void exchangeThread::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  curl_multi_wakeup(multi_.handle());
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void exchangeThread::loop() {
  std::vector<std::unique_ptr<pendingExchange>> arrived;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
      arrived.swap(queue_);
    }
    for (auto& p : arrived) multi_.begin(std::move(p));
    arrived.clear();

    int running = 0;
    curl_multi_perform(multi_.handle(), &running);
    multi_.collect();
    curl_multi_poll(multi_.handle(), nullptr, 0, idleWaitMs, nullptr);
  }
  failAll();
}

void exchangeThread::failAll() {
  std::vector<std::unique_ptr<pendingExchange>> queued;
  {
    std::lock_guard lock(mu_);
    queued.swap(queue_);
  }
  for (auto& p : queued) multi_.refuse(*p, closedCause);
  multi_.failAll(closedCause);
}

}  // namespace net
