#include "net/http/http_client.h"

#include <array>

#include "net/http/curl_global.h"
#include "net/http/hop_plan.h"
#include "net/http/http_headers.h"
#include "net/http/loop_client.h"
#include "net/loop/client_loop.h"
#include "text/quote.h"

namespace net {

namespace {

// With this many exchanges in flight for each kept-alive connection, a new exchange would find
// none idle: the cache closes every connection beyond its size as it comes back.
constexpr std::size_t crowdPerConnection = 2;

constexpr std::string_view closedCause = "the HTTP client was closed before the answer came";

// Whether a new exchange joins a crowd, with load exchanges in flight.
bool crowded(std::size_t load) {
  return load >= crowdPerConnection * maxKeptConnections;
}

}  // namespace

// What every exchange of the client reads: shared with the loops, which may outlive the client
// by a moment.
struct httpClient::context {
  // One for each kind of data the share holds (libcurl's own fields, not ours).
  std::array<base::mutex, CURL_LOCK_DATA_LAST> shareMu;
  clientSettings settings;

  explicit context(std::string userAgent) {
    settings.userAgent = std::move(userAgent);
    curlGlobalInit();
    // Name lookups and TLS sessions are shared between the client's loops; connections never
    // are (not thread-safe).
    CURLSH*& share = settings.share;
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
  ~context() { curl_share_cleanup(settings.share); }
  context(const context&) = delete;
  context& operator=(const context&) = delete;

  // libcurl pairs each lock with its unlock, in two calls the analysis cannot follow.
  static void lock(CURL*, curl_lock_data data, curl_lock_access,
                   void* p) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<context*>(p)->shareMu[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* p) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<context*>(p)->shareMu[data].unlock();
  }
};

// The exchanges of the client on one loop. The loop holds them until it has ended: their
// sockets and timers wait on it.
struct httpClient::carrier {
  carrier(std::shared_ptr<clientLoop> l, bool keepCrowded)
      : loop(std::move(l)),
        client(std::make_shared<loopClient>(loop->context(), maxKeptConnections, keepCrowded)) {
    loop->keep(client);
    loopClient* ex = client.get();
    loop->onWindDown([ex] { ex->windDown(); });
    loop->onEnded([ex] { ex->loopEnded(); });
  }
  // With the client gone, nothing more comes: what is in flight fails, and nothing of the
  // exchanges' keeps the loop running.
  // (Once the loop has ended they are gone with the client: nothing of theirs is queued.)
  ~carrier() {
    loop->post([weak = std::weak_ptr<loopClient>(client)] {
      if (auto ex = weak.lock()) {
        ex->failAll(closedCause);
        ex->windDown();
      }
    });
  }
  carrier(const carrier&) = delete;
  carrier& operator=(const carrier&) = delete;

  void start(std::unique_ptr<inFlightRequest> p, const std::shared_ptr<const void>& keep) {
    p = client->start(std::move(p), keep);
    // The loop has ended: nothing runs there any more.
    if (p) p->done(p->hops.abandon(closedCause));
  }

  std::shared_ptr<clientLoop> loop;
  std::shared_ptr<loopClient> client;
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

httpClient::httpClient(std::shared_ptr<clientLoop> loop, std::chrono::milliseconds limit,
                       std::string userAgent)
    : limit_(limit),
      context_(std::make_shared<context>(std::move(userAgent))),
      main_(std::make_unique<carrier>(std::move(loop), true)) {}

httpClient::~httpClient() {
  main_.reset();
  base::lock lock(mu_);
  if (crowd_) {
    // The crowd's loop is the client's own.
    auto loop = crowd_->loop;
    crowd_.reset();
    loop->windDown();
  }
}

std::size_t httpClient::loopLoad() const {
  return main_->client->load();
}

std::unique_ptr<inFlightRequest> httpClient::newExchange(httpRequest&& req, doneFn done) {
  // Made first, so that any failure text names the request as any other does.
  return std::make_unique<inFlightRequest>(std::move(req), context_->settings,
                                           hopPlan::clock::now() + limit_, std::move(done));
}

// Admission: every exchange runs on the loop, except in a crowd. Once twice as many exchanges
// as kept connections are in flight, a new one over plain HTTP is crowded: carried by libcurl
// it opens a connection of its own and closes it when done, for no kept one can be idle (and
// libcurl would otherwise walk every busy one looking for one). Opening that connection is
// most of what such an exchange costs its thread, so every other crowded exchange runs on a
// second loop of the client's own, beside the first; its connections close when done, so
// that a burst leaves no more connections to the app open than the first loop keeps.
void httpClient::performAsync(httpRequest req, doneFn done) {
  auto ex = newExchange(std::move(req), std::move(done));
  carrier* to = main_.get();
  {
    base::lock lock(mu_);
    ex->crowded = crowded(main_->client->load() + (crowd_ ? crowd_->client->load() : 0));
    if (ex->crowded) {
      crowdTurn_ = !crowdTurn_;
      if (crowdTurn_) {
        if (carrier* c = crowdLocked()) to = c;
      }
    }
  }
  to->start(std::move(ex), context_);
}

std::shared_ptr<requestFlow> httpClient::start(httpRequest req, std::shared_ptr<answerSink> sink) {
  auto p = newExchange(std::move(req), nullptr);
  p->sink = std::move(sink);
  return main_->client->stream(std::move(p), context_);
}

httpClient::carrier* httpClient::crowdLocked() {
  if (!crowd_) {
    auto started = clientLoop::start();
    if (!started) return nullptr;
    crowd_ = std::make_unique<carrier>(std::move(*started), false);
  }
  return crowd_.get();
}

}  // namespace net
