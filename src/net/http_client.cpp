#include "net/http_client.h"

#include <array>
#include <mutex>

#include "net/curl_global.h"
#include "net/exchange_thread.h"
#include "net/http_exchange.h"
#include "net/http_headers.h"
#include "net/loop_exchanges.h"
#include "text/quote.h"

namespace net {

namespace {

// Idle easy handles kept for the synchronous exchanges.
constexpr std::size_t maxIdleHandles = 64;
// With this many exchanges in flight for each kept-alive connection, a new exchange would find
// none idle: the cache closes every connection beyond its size as it comes back.
constexpr std::size_t crowdPerConnection = 2;

// Whether a new exchange joins a crowd, with load exchanges in flight.
bool crowded(std::size_t load) {
  return load >= crowdPerConnection * maxKeptConnections;
}

// Hands the exchange to thread, or fails it with why when there is none.
void handTo(const std::shared_ptr<exchangeThread>& thread, std::unique_ptr<pendingExchange> ex,
            const std::string& why) {
  if (!thread) {
    ex->done(ex->ex.abandon(why));
    return;
  }
  thread->add(std::move(ex));
}

}  // namespace

// Easy handles with their kept-alive connections, taken by one exchange at a time.
// The context is shared with the threads that run exchanges, which may outlive the client by
// a moment.
struct httpClient::pool {
  std::mutex mu;
  std::vector<CURL*> idle;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareMu;
  exchangeContext context;

  explicit pool(std::string userAgent) {
    context.userAgent = std::move(userAgent);
    curlGlobalInit();
    // Name lookups and TLS sessions are shared; connections never are (not thread-safe).
    CURLSH*& share = context.share;
    share = curl_share_init();
    bool ok = share != nullptr;
    auto set = [&](CURLSHoption option, auto value) {
      if (ok) ok = curl_share_setopt(share, option, value) == CURLSHE_OK;
    };
    set(CURLSHOPT_LOCKFUNC, &lock);
    set(CURLSHOPT_UNLOCKFUNC, &unlock);
    set(CURLSHOPT_USERDATA, this);
    set(CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    set(CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    // A share without its locks is unsafe across threads: go without (each handle then
    // resolves and negotiates on its own).
    if (!ok && share != nullptr) {
      curl_share_cleanup(share);
      share = nullptr;
    }
  }
  ~pool() {
    for (CURL* h : idle) curl_easy_cleanup(h);
    curl_share_cleanup(context.share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* p) {
    static_cast<pool*>(p)->shareMu[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* p) {
    static_cast<pool*>(p)->shareMu[data].unlock();
  }

  CURL* take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();  // the most recently used one has the warmest connections
        idle.pop_back();
        curl_easy_reset(h);
        return h;
      }
    }
    return curl_easy_init();
  }

  void give(CURL* h) {
    // The error buffer lives in the exchange; a handle that cannot forget it goes.
    if (curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr) != CURLE_OK) {
      curl_easy_cleanup(h);
      return;
    }
    {
      std::lock_guard lock(mu);
      if (idle.size() < maxIdleHandles) {
        idle.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }
};

namespace {

// The method as sent ("" means GET), checked before the URL is.
Result<std::string> requestMethod(std::string_view method) {
  if (method.empty()) method = "GET";
  if (!isToken(method)) return fail("net/http: invalid method " + text::quote(method));
  return std::string(method);
}

}  // namespace

Result<httpRequest> newRequest(std::string_view method, std::string_view urlText,
                               std::string body) {
  auto m = requestMethod(method);
  if (!m) return std::unexpected(m.error());
  auto u = parseURL(urlText);
  if (!u) return std::unexpected(u.error());
  return httpRequest{std::move(*m), std::move(*u), {}, std::move(body), nullptr};
}

Result<httpRequest> newRequest(std::string_view method, url target, std::string body) {
  auto m = requestMethod(method);
  if (!m) return std::unexpected(m.error());
  Result<httpRequest> req(std::in_place, std::move(*m), std::move(target), headerList{},
                          std::move(body), nullptr);
  if (auto ok = reparseURL(req->target); !ok) return std::unexpected(ok.error());
  return req;
}

httpClient::httpClient(std::chrono::milliseconds limit, std::string userAgent)
    : limit_(limit), pool_(std::make_shared<pool>(std::move(userAgent))) {}

httpClient::~httpClient() {
  if (thread_) thread_->stop();
  if (crowdThread_) crowdThread_->stop();
}

Result<httpAnswer> httpClient::perform(const httpRequest& req) {
  exchange ex(req, pool_->context, exchange::clock::now() + limit_);
  for (;;) {
    CURL* h = pool_->take();
    if (auto ready = ex.prepare(h); !ready) {
      if (h != nullptr) pool_->give(h);
      return std::unexpected(ready.error());
    }
    auto outcome = ex.finish(h, curl_easy_perform(h));
    pool_->give(h);
    if (outcome) return std::move(*outcome);
  }
}

std::unique_ptr<pendingExchange> httpClient::newExchange(
    httpRequest&& req, std::function<void(Result<httpAnswer>)> done) {
  // Made first, so that any failure text names the request as any other does.
  return std::make_unique<pendingExchange>(std::move(req), pool_->context,
                                           exchange::clock::now() + limit_, std::move(done));
}

void httpClient::performAsync(httpRequest req, std::function<void(Result<httpAnswer>)> done) {
  auto ex = newExchange(std::move(req), std::move(done));
  std::shared_ptr<exchangeThread> thread;
  std::string why;
  {
    std::lock_guard lock(threadMu_);
    thread = exchangeThreadLocked(why);
    if (thread) ex->crowded = crowded(thread->load() + (crowdThread_ ? crowdThread_->load() : 0));
    if (ex->crowded) {
      // A crowd's exchanges each open a connection of their own, which is most of what they
      // cost their thread: every other one runs on a second thread.
      if (!crowdThread_) {
        auto started = exchangeThread::start(pool_, maxKeptConnections);
        if (started) crowdThread_ = std::move(*started);
      }
      crowdTurn_ = !crowdTurn_;
      if (crowdThread_ && crowdTurn_) thread = crowdThread_;
    }
  }
  handTo(thread, std::move(ex), why);
}

void httpClient::performAsync(httpRequest req, std::function<void(Result<httpAnswer>)> done,
                              loopExchanges& loop) {
  auto ex = newExchange(std::move(req), std::move(done));
  bool elsewhere = false;
  {
    std::lock_guard lock(threadMu_);
    ex->crowded = crowded(loop.load() + (thread_ ? thread_->load() : 0));
    // A crowd's exchanges each open a connection of their own, which is most of what they
    // cost: every other one runs on the exchange thread, beside the loop.
    if (ex->crowded) elsewhere = crowdTurn_ = !crowdTurn_;
  }
  if (!elsewhere) {
    ex = loop.start(std::move(ex), pool_);
    if (!ex) return;
  }
  std::shared_ptr<exchangeThread> thread;
  std::string why;
  {
    std::lock_guard lock(threadMu_);
    thread = exchangeThreadLocked(why);
  }
  handTo(thread, std::move(ex), why);
}

std::shared_ptr<exchangeThread> httpClient::exchangeThreadLocked(std::string& why) {
  if (!thread_) {
    auto started = exchangeThread::start(pool_, maxKeptConnections);
    if (started) {
      thread_ = std::move(*started);
    } else {
      why = std::move(started.error().text);
    }
  }
  return thread_;
}

}  // namespace net
