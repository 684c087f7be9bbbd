#include "net/http/loop_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/mutex.h"
#include "net/http/curl_global.h"
#include "net/http/http1_transport.h"

namespace net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using clock = std::chrono::steady_clock;

namespace {

// One of libcurl's sockets, registered with the loop from the first wait libcurl asks for.
// A connection's socket stays registered until libcurl closes it, so that waiting on it for
// the next exchange costs no system call; any other (a name lookup's) leaves as soon as
// libcurl stops waiting on it, for libcurl closes it without a word.
struct watch {
  watch(asio::io_context& io, bool connection) : sock(io), connection(connection) {}
  tcp::socket sock;
  bool connection;
  int wanted = CURL_POLL_NONE;  // what libcurl waits for now
  bool reading = false;         // a wait for input is queued
  bool writing = false;         // a wait for room is queued
  bool closed = false;          // libcurl closed the socket; queued waits end unheard
  char peeked = 0;
};

}  // namespace

struct loopClient::state {
  state(asio::io_context& io, std::size_t maxConnections, bool keepCrowded)
      : io(io),
        timer(io),
        curl(maxConnections,
             [this](CURL* h) {
               curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &state::onOpen);
               curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, this);
               curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &state::onClose);
               curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, this);
             }),
        http1(
            io, curl,
            [this](std::unique_ptr<inFlightRequest> p, bool toCurl) {
              onward(std::move(p), toCurl);
            },
            [this] { settleIfDone(); }, keepCrowded) {
    if (CURLM* m = curl.handle()) {
      curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &state::onSocket);
      curl_multi_setopt(m, CURLMOPT_SOCKETDATA, this);
      curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, &state::onTimer);
      curl_multi_setopt(m, CURLMOPT_TIMERDATA, this);
    }
  }

  ~state() {
    // The loop no longer runs: the sockets leave it before libcurl closes them.
    for (auto& [fd, w] : watches) forget(*w);
    watches.clear();
    http1.failAll("the HTTP client was closed before the answer came");
    curl.failAll("the HTTP client was closed before the answer came");
  }

  asio::io_context& io;
  std::vector<std::shared_ptr<const void>> keep;  // what the exchanges' contexts live in
  std::unordered_map<curl_socket_t, std::shared_ptr<watch>> watches;
  std::unordered_set<curl_socket_t> connections;  // opened by onOpen, not yet closed
  asio::steady_timer timer;
  // When libcurl last asked for its turn, and when the timer is set to fire: never later.
  clock::time_point curlDue = clock::time_point::max();
  clock::time_point timerDue = clock::time_point::max();
  bool kickQueued = false;
  bool starting = false;  // in begin: libcurl's first turn follows at once, not posted
  bool windingDown = false;
  // Orders exchanges handed over from other threads with loopEnded: a hand-over either sees
  // the end or is posted before it. ended is written under it, and read bare on the loop's
  // thread, where no hand-over races it (an atomic, not GUARDED_BY: that read is the fast
  // path of every exchange started on the loop).
  base::mutex handMu;
  std::atomic<bool> ended{false};
  // After the sockets' bookkeeping, so that it goes before it: libcurl closes the cached
  // connections through onClose.
  curlTransport curl;
  // Hops over plain HTTP to an address; the rest, and what they cannot connect, go to libcurl.
  http1Transport http1;

  // Starts an admitted exchange, and sends its first hop before returning: a turn posted to
  // the loop for it would cost the loop one more look at its sockets.
  void begin(std::unique_ptr<inFlightRequest> p, std::shared_ptr<const void> owner) {
    if (std::find(keep.begin(), keep.end(), owner) == keep.end()) keep.push_back(std::move(owner));
    p = planAndStartPlain(std::move(p));
    if (!p) return settleIfDone();
    starting = true;
    curl.begin(std::move(p));
    starting = false;
    act(CURL_SOCKET_TIMEOUT, 0);
  }

  // Plans p's next hop and starts it on our HTTP/1.1 transport if it carries it. Gives p back for
  // libcurl, or nullptr when it went or ended (a hop that cannot be planned).
  std::unique_ptr<inFlightRequest> planAndStartPlain(std::unique_ptr<inFlightRequest> p) {
    if (auto planned = p->hops.plan(); !planned) {
      curl.settle(*p, std::unexpected(planned.error()));
      return nullptr;
    }
    return http1.start(std::move(p));
  }

  // An exchange our HTTP/1.1 transport does not go on with: its next hop, or one for libcurl.
  void onward(std::unique_ptr<inFlightRequest> p, bool toCurl) {
    if (!toCurl) p = planAndStartPlain(std::move(p));
    // libcurl's first turn for it is posted (onTimer).
    if (p) curl.begin(std::move(p));
  }

  // Once winding down with nothing in flight, no wait of ours is left queued: the loop may
  // stop. libcurl's kept-alive connections close with the multi handle, our own now.
  void settleIfDone() {
    if (!windingDown || curl.inFlight() != 0 || http1.inFlight() != 0) return;
    http1.windDown();
    timer.cancel();
    curlDue = timerDue = clock::time_point::max();
    for (auto& [fd, w] : watches) {
      w->wanted = CURL_POLL_NONE;
      error_code ignored;
      w->sock.cancel(ignored);
    }
  }

  // A streamed exchange on libcurl has until due for its head; after it, no limit.
  void watchHead(const std::shared_ptr<curlFlow>& s, clock::time_point due) {
    auto timer = std::make_shared<asio::steady_timer>(io, due);
    s->ended = [timer] { timer->cancel(); };
    timer->async_wait([this, weak = std::weak_ptr<curlFlow>(s), timer](error_code ec) {
      auto s = weak.lock();
      if (ec == asio::error::operation_aborted || !s || s->request == nullptr) return;
      if (s->request->hops.answer().headDone()) return;
      curl.expire(*s->request);
      settleIfDone();
    });
  }

  // Stops listening to a socket without closing it: libcurl closes it.
  static void forget(watch& w) {
    w.closed = true;
    error_code ignored;
    w.sock.release(ignored);
  }

  // libcurl's turn on one socket (or on its timers), then every exchange it ended.
  void act(curl_socket_t s, int events) {
    int running = 0;
    curl_multi_socket_action(curl.handle(), s, events, &running);
    curl.collect();
    if (s != CURL_SOCKET_TIMEOUT) {
      if (auto it = watches.find(s); it != watches.end()) arm(it->second);
    }
    settleIfDone();
  }

  void arm(const std::shared_ptr<watch>& w) {
    if (w->closed) return;
    if ((w->wanted & CURL_POLL_IN) != 0 && !w->reading) {
      // A peek waits for input without taking it, and without the re-registration that a
      // bare wait costs each time: the socket is registered for input from the start.
      w->reading = true;
      w->sock.async_receive(asio::buffer(&w->peeked, 1), tcp::socket::message_peek,
                            [this, w](error_code ec, std::size_t) {
                              w->reading = false;
                              if (w->closed || ec == asio::error::operation_aborted) return;
                              if ((w->wanted & CURL_POLL_IN) == 0) return;
                              act(w->sock.native_handle(), CURL_CSELECT_IN);
                            });
    }
    if ((w->wanted & CURL_POLL_OUT) != 0 && !w->writing) {
      w->writing = true;
      w->sock.async_wait(tcp::socket::wait_write, [this, w](error_code ec) {
        w->writing = false;
        if (w->closed || ec == asio::error::operation_aborted) return;
        if ((w->wanted & CURL_POLL_OUT) == 0) return;
        act(w->sock.native_handle(), CURL_CSELECT_OUT);
      });
    }
  }

  static int onSocket(CURL*, curl_socket_t s, int what, void* self, void*) {
    auto& st = *static_cast<state*>(self);
    auto it = st.watches.find(s);
    if (what == CURL_POLL_REMOVE) {
      if (it == st.watches.end()) return 0;
      if (!it->second->connection) {
        forget(*it->second);
        st.watches.erase(it);
        return 0;
      }
      // Left registered, and a queued peek left queued: the connection may serve the next
      // exchange, and a peek that ends meanwhile is ignored.
      it->second->wanted = CURL_POLL_NONE;
      return 0;
    }
    if (it == st.watches.end()) {
      auto w = std::make_shared<watch>(st.io, st.connections.contains(s));
      error_code ec;
      w->sock.assign(tcp::v6(), s, ec);
      if (ec) return -1;
      it = st.watches.emplace(s, std::move(w)).first;
    }
    it->second->wanted = what;
    st.arm(it->second);
    return 0;
  }

  static curl_socket_t onOpen(void* self, curlsocktype, curl_sockaddr* a) {
    auto& st = *static_cast<state*>(self);
    curl_socket_t s = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
    if (s != CURL_SOCKET_BAD) st.connections.insert(s);
    return s;
  }

  static int onClose(void* self, curl_socket_t s) {
    auto& st = *static_cast<state*>(self);
    st.connections.erase(s);
    if (auto it = st.watches.find(s); it != st.watches.end()) {
      forget(*it->second);
      st.watches.erase(it);
    }
    return ::close(s);
  }

  // libcurl's wish replaces the one before. The timer is moved only to an earlier time: one
  // that fires early for nothing costs less than moving it at every exchange.
  static int onTimer(CURLM*, long ms, void* self) {
    auto& st = *static_cast<state*>(self);
    st.curlDue = clock::time_point::max();
    if (ms == 0) {
      if (!st.kickQueued && !st.starting) {
        st.kickQueued = true;
        asio::post(st.io, [&st] {
          st.kickQueued = false;
          st.act(CURL_SOCKET_TIMEOUT, 0);
        });
      }
    } else if (ms > 0) {
      st.curlDue = clock::now() + std::chrono::milliseconds(ms);
      st.setTimer();
    }
    return 0;
  }

  void setTimer() {
    if (curlDue >= timerDue) return;
    timerDue = curlDue;
    timer.expires_at(timerDue);
    timer.async_wait([this](error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      timerDue = clock::time_point::max();
      // Early for what libcurl asks now: it would not ask again for the same time.
      if (clock::now() < curlDue) return setTimer();
      act(CURL_SOCKET_TIMEOUT, 0);
    });
  }
};

loopClient::loopClient(asio::io_context& io, std::size_t maxConnections, bool keepCrowded)
    : state_((curlGlobalInit(), std::make_unique<state>(io, maxConnections, keepCrowded))) {}

loopClient::~loopClient() = default;

std::size_t loopClient::load() const {
  return state_->curl.load();
}

std::unique_ptr<inFlightRequest> loopClient::start(std::unique_ptr<inFlightRequest> p,
                                                   std::shared_ptr<const void> keep) {
  auto& st = *state_;
  if (st.curl.handle() == nullptr) {
    p->done(p->hops.abandon("out of memory"));
    return nullptr;
  }
  if (!st.io.get_executor().running_in_this_thread()) {
    base::lock lock(st.handMu);
    if (st.ended.load(std::memory_order_relaxed)) return p;
    st.curl.admit();
    asio::post(st.io, [&st, p = std::move(p), keep = std::move(keep)]() mutable {
      st.begin(std::move(p), std::move(keep));
    });
    return nullptr;
  }
  // Another thread may set the end meanwhile: what it posts after it finds this exchange
  // in flight.
  if (st.ended.load(std::memory_order_relaxed)) return p;
  st.curl.admit();
  st.begin(std::move(p), std::move(keep));
  return nullptr;
}

namespace {

// The flow of a streamed exchange that never started: its sink has heard why.
struct endedFlow final : requestFlow {
  void pause() override {}
  void resume() override {}
  void feed(std::string) override {}
  void endBody() override {}
  void cancel() override {}
};

}  // namespace

std::shared_ptr<requestFlow> loopClient::stream(std::unique_ptr<inFlightRequest> p,
                                                std::shared_ptr<const void> keep) {
  auto& st = *state_;
  auto refuse = [](inFlightRequest& p, const Error& why) {
    auto sink = std::move(p.sink);
    sink->failed(why);
    return std::make_shared<endedFlow>();
  };
  if (!st.io.get_executor().running_in_this_thread()) {
    return refuse(*p, Error{"net/http: a streamed exchange starts on its client's loop thread"});
  }
  if (st.ended.load(std::memory_order_relaxed) || st.curl.handle() == nullptr) {
    return refuse(*p, p->hops.abandon("the HTTP client was closed before the answer came").error());
  }
  if (std::find(st.keep.begin(), st.keep.end(), keep) == st.keep.end()) {
    st.keep.push_back(std::move(keep));
  }
  if (auto planned = p->hops.plan(); !planned) return refuse(*p, planned.error());
  std::shared_ptr<requestFlow> flow;
  p = st.http1.start(std::move(p), &flow);
  if (!p) return flow;
  const auto due = p->hops.deadline();
  auto stream = st.curl.begin(std::move(p));
  if (stream->request != nullptr) st.watchHead(stream, due);
  st.act(CURL_SOCKET_TIMEOUT, 0);
  return stream;
}

void loopClient::loopEnded() {
  base::lock lock(state_->handMu);
  state_->ended = true;
}

void loopClient::failAll(std::string_view cause) {
  auto& st = *state_;
  st.http1.failAll(cause);
  st.curl.failAll(cause);
  st.settleIfDone();
}

void loopClient::windDown() {
  state_->windingDown = true;
  state_->settleIfDone();
}

}  // namespace net
