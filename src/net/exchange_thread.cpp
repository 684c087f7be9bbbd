#include "net/exchange_thread.h"

#include <system_error>

namespace net {

namespace {

// With nothing to do the thread sleeps this long at most; new work wakes it at once.
constexpr int idleWaitMs = 60'000;

constexpr std::string_view closedCause = "the HTTP client was closed before the answer came";

}  // namespace

exchangeThread::exchangeThread(std::shared_ptr<const void> keep, std::size_t maxConnections)
    : keep_(std::move(keep)), multi_(curl_multi_init()), maxIdle_(maxConnections) {
  // The multi's cache holds every kept-alive connection to the app; by default its size
  // follows the number of exchanges in flight, and a burst's extra connections would close.
  if (multi_ != nullptr) {
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(maxConnections));
  }
}

Result<std::shared_ptr<exchangeThread>> exchangeThread::start(std::shared_ptr<const void> keep,
                                                              std::size_t maxConnections) {
  std::shared_ptr<exchangeThread> t(new exchangeThread(std::move(keep), maxConnections));
  if (t->multi_ == nullptr) {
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
  for (CURL* h : idle_) curl_easy_cleanup(h);
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

void exchangeThread::add(std::unique_ptr<pending> p) {
  bool wake = false;
  std::unique_ptr<pending> refused;
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      refused = std::move(p);
    } else {
      // The thread takes the whole queue at each turn: one wake-up per batch is enough.
      wake = queue_.empty();
      queue_.push_back(std::move(p));
      load_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  if (refused) {
    refused->done(refused->ex.abandon(closedCause));
    return;
  }
  if (wake) curl_multi_wakeup(multi_);
}

void exchangeThread::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  curl_multi_wakeup(multi_);
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void exchangeThread::loop() {
  std::vector<std::unique_ptr<pending>> arrived;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
      arrived.swap(queue_);
    }
    for (auto& p : arrived) begin(std::move(p));
    arrived.clear();

    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg == CURLMSG_DONE) hopEnded(m->easy_handle, m->data.result);
    }
    curl_multi_poll(multi_, nullptr, 0, idleWaitMs, nullptr);
  }
  failAll();
}

void exchangeThread::begin(std::unique_ptr<pending> p) {
  p->h = takeHandle();
  if (auto ready = p->ex.prepare(p->h); !ready) {
    if (p->h != nullptr) giveHandle(p->h);
    return unstarted(*p, std::unexpected(ready.error()));
  }
  if (p->crowded && !p->ex.mayMultiplex()) {
    // In a crowd no idle connection is to be had, and curl's search of every busy one for
    // it, and again on each end for an idle one to close, would cost more than the new
    // connection itself.
    curl_easy_setopt(p->h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(p->h, CURLOPT_FORBID_REUSE, 1L);
  }
  if (!launch(*p)) {
    giveHandle(p->h);
    return unstarted(*p, p->ex.abandon("out of memory"));
  }
  p->slot = inFlight_.size();
  inFlight_.push_back(p.release());
}

void exchangeThread::unstarted(pending& p, Result<httpAnswer> outcome) {
  load_.fetch_sub(1, std::memory_order_relaxed);
  p.done(std::move(outcome));
}

bool exchangeThread::launch(pending& p) {
  return curl_easy_setopt(p.h, CURLOPT_PRIVATE, &p) == CURLE_OK &&
         curl_multi_add_handle(multi_, p.h) == CURLM_OK;
}

void exchangeThread::hopEnded(CURL* h, CURLcode rc) {
  char* user = nullptr;
  curl_easy_getinfo(h, CURLINFO_PRIVATE, &user);
  auto* p = reinterpret_cast<pending*>(user);
  curl_multi_remove_handle(multi_, h);
  auto outcome = p->ex.finish(h, rc);
  if (!outcome) {
    // A redirect: the next hop goes on the same handle (the connections are the multi's).
    curl_easy_reset(h);
    if (auto ready = p->ex.prepare(h); !ready) {
      outcome = std::unexpected(ready.error());
    } else if (!launch(*p)) {
      outcome = p->ex.abandon("out of memory");
    } else {
      return;
    }
  }
  end(p, std::move(*outcome));
}

void exchangeThread::end(pending* p, Result<httpAnswer> outcome) {
  std::unique_ptr<pending> owned(p);
  inFlight_[p->slot] = inFlight_.back();
  inFlight_[p->slot]->slot = p->slot;
  inFlight_.pop_back();
  giveHandle(p->h);
  p->h = nullptr;
  p->req.body = std::string();  // an upload is freed before the answer is passed on
  load_.fetch_sub(1, std::memory_order_relaxed);
  p->done(std::move(outcome));
}

void exchangeThread::failAll() {
  std::vector<std::unique_ptr<pending>> queued;
  {
    std::lock_guard lock(mu_);
    queued.swap(queue_);
  }
  for (auto& p : queued) unstarted(*p, p->ex.abandon(closedCause));
  while (!inFlight_.empty()) {
    pending* p = inFlight_.back();
    curl_multi_remove_handle(multi_, p->h);
    end(p, p->ex.abandon(closedCause));
  }
}

CURL* exchangeThread::takeHandle() {
  if (idle_.empty()) return curl_easy_init();
  CURL* h = idle_.back();
  idle_.pop_back();
  return h;
}

void exchangeThread::giveHandle(CURL* h) {
  // Reset now: the handle forgets the exchange's error buffer and callbacks.
  curl_easy_reset(h);
  if (idle_.size() < maxIdle_) {
    idle_.push_back(h);
  } else {
    curl_easy_cleanup(h);
  }
}

}  // namespace net
