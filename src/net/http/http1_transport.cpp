#include "net/http/http1_transport.h"

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "net/http/connection_pool.h"
#include "net/http/http1_reader.h"
#include "net/http/http1_stream.h"

namespace net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using clock = std::chrono::steady_clock;

namespace {

// What one read takes off a connection at most.
constexpr std::size_t readSize = 16 * 1024;
// Body bytes read straight into the body, when at least this many are still to come; and
// what one such read takes at most.
constexpr std::size_t inPlaceFrom = readSize;
constexpr std::size_t inPlaceRead = 256 * 1024;

// One hop of an exchange, on one connection.
struct hop {
  std::unique_ptr<inFlightRequest> p;
  appAddress app;
  std::unique_ptr<appConnection> conn;
  std::optional<http1Reader> reader;
  std::string head;
  std::span<char> room;     // of the body, lent to a read in place
  std::string sendFailure;  // the request could not be sent whole
  clock::time_point began;
  std::size_t slot = 0;  // its place among the hops in flight
  bool retried = false;
  bool over = false;  // ended: a completion still queued for it is ignored
};

}  // namespace

struct http1Transport::state {
  state(asio::io_context& io, curlTransport& curl, onwardFn onward, std::function<void()> ended,
        bool keepCrowded)
      : io(io),
        curl(curl),
        onward(std::move(onward)),
        ended(std::move(ended)),
        keepCrowded(keepCrowded),
        timer(io) {}

  asio::io_context& io;
  curlTransport& curl;
  onwardFn onward;
  std::function<void()> ended;
  bool keepCrowded;
  std::vector<std::shared_ptr<hop>> inFlight;
  std::vector<std::shared_ptr<http1Stream>> streams;
  connectionPool pool;
  // One timer for every hop's time limit, moved only to an earlier time.
  asio::steady_timer timer;
  clock::time_point timerDue = clock::time_point::max();

  void start(std::unique_ptr<inFlightRequest> p, const appAddress& app) {
    auto h = std::make_shared<hop>();
    h->p = std::move(p);
    h->app = app;
    h->slot = inFlight.size();
    inFlight.push_back(h);
    watch(h->p->hops.deadline());
    h->began = clock::now();
    h->reader.emplace(h->p->hops.answer(), h->p->hops.isHead());
    h->head = h->p->hops.requestHead();
    if (auto c = pool.take(h->app)) {
      h->conn = std::move(c);
      h->conn->reused = true;
      return send(h);
    }
    connect(h);
  }

  // Connects to the app's addresses in turn, the one that answered last first.
  void connect(const std::shared_ptr<hop>& h) {
    auto& at = h->app.at;
    if (h->app.count == 2 && at[1] == pool.lastConnected()) std::swap(at[0], at[1]);
    connectTo(h, 0);
  }

  void connectTo(const std::shared_ptr<hop>& h, std::size_t i) {
    if (i == h->app.count) return handOver(h);
    const tcp::endpoint peer = h->app.at[i];
    h->conn = std::make_unique<appConnection>(io);
    h->conn->peer = peer;
    auto& sock = h->conn->sock;
    error_code ec;
    sock.open(peer.protocol(), ec);
    if (!ec) sock.set_option(tcp::no_delay(true), ec);
    if (!ec) sock.set_option(asio::socket_base::keep_alive(true), ec);
    if (ec) return connectTo(h, i + 1);
    // Made non-blocking before the connect, so that neither the connect nor the send below
    // waits. Should this fail, async_connect waits for the connect and send writes through
    // async_write alone.
    error_code blocking;
    sock.non_blocking(true, blocking);
    if (blocking) {
      sock.async_connect(peer, [this, h, i](error_code ec) { connectEnded(h, i, ec); });
      return;
    }
    // To this machine the handshake is most often done inside connect itself: the request is
    // sent at once, with no turn of the loop and no poll and getsockopt to learn how the
    // connect went. The send tells: it fails as the connect did, or finds it still going.
    if (::connect(sock.native_handle(), peer.data(), static_cast<socklen_t>(peer.size())) != 0 &&
        errno != EINPROGRESS) {
      return connectTo(h, i + 1);
    }
    auto out = requestBuffers(*h);
    const std::size_t sent = sock.send(out, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      sock.async_wait(tcp::socket::wait_write, [this, h, i](error_code ec) {
        if (!ec && !h->over) ec = connectOutcome(h->conn->sock);
        connectEnded(h, i, ec);
      });
      return;
    }
    // Nothing was sent: the connection could not be made.
    if (ec) return connectTo(h, i + 1);
    pool.connected(peer);
    sendRest(h, out, sent);
  }

  void connectEnded(const std::shared_ptr<hop>& h, std::size_t i, error_code ec) {
    if (h->over) return;
    if (ec) return connectTo(h, i + 1);
    pool.connected(h->conn->peer);
    send(h);
  }

  // How a connect that was still going when the socket became writable ended.
  static error_code connectOutcome(tcp::socket& sock) {
    int err = 0;
    socklen_t size = sizeof err;
    if (::getsockopt(sock.native_handle(), SOL_SOCKET, SO_ERROR, &err, &size) != 0) err = errno;
    return err != 0 ? error_code(err, asio::error::get_system_category()) : error_code();
  }

  static std::array<asio::const_buffer, 2> requestBuffers(const hop& h) {
    const std::string* body = h.p->hops.body();
    return {asio::buffer(h.head), body != nullptr ? asio::buffer(*body) : asio::const_buffer()};
  }

  void send(const std::shared_ptr<hop>& h) {
    auto out = requestBuffers(*h);
    // Most requests fit the socket's room: sent here, the read is queued in the same turn of
    // the loop, not in one more after a posted completion.
    auto& sock = h->conn->sock;
    error_code ec;
    std::size_t sent = 0;
    if (!sock.non_blocking()) sock.non_blocking(true, ec);
    if (ec) {
      ec = {};  // a socket that cannot be made non-blocking is written by async_write alone
    } else {
      sent = sock.send(out, 0, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    }
    if (ec) return afterSend(h, ec);
    sendRest(h, out, sent);
  }

  // What the socket did not take of the request goes through async_write.
  void sendRest(const std::shared_ptr<hop>& h, std::array<asio::const_buffer, 2> out,
                std::size_t sent) {
    if (sent == asio::buffer_size(out)) return afterSend(h, {});
    if (sent < out[0].size()) {
      out[0] += sent;
    } else {
      out[1] += sent - out[0].size();
      out[0] = asio::const_buffer();
    }
    asio::async_write(h->conn->sock, out, [this, h](error_code ec, std::size_t) {
      if (h->over) return;
      afterSend(h, ec);
    });
  }

  void afterSend(const std::shared_ptr<hop>& h, error_code ec) {
    if (ec && retried(h)) return;
    // An app may answer early and stop reading (a body too large): its answer counts.
    if (ec) h->sendFailure = "Send failure: " + ec.message();
    read(h);
  }

  void read(const std::shared_ptr<hop>& h) {
    if (auto room = h->reader->bodyRoom(inPlaceFrom, inPlaceRead); !room.empty()) {
      return readInPlace(h, room);
    }
    appConnection& c = *h->conn;
    if (!c.buffer) c.buffer = std::make_unique_for_overwrite<char[]>(readSize);
    c.sock.async_read_some(asio::buffer(c.buffer.get(), readSize),
                           [this, h](error_code ec, std::size_t n) {
                             if (h->over) return;
                             if (ec == asio::error::eof) return closedByApp(h);
                             if (ec) return broken(h, "Recv failure: " + ec.message());
                             http1Reader& r = *h->reader;
                             std::size_t used = r.feed({h->conn->buffer.get(), n});
                             if (!r.ended()) return read(h);
                             finish(h, used == n);
                           });
  }

  // A long body's next bytes, read into its own memory: no copy, and fewer reads.
  void readInPlace(const std::shared_ptr<hop>& h, std::span<char> room) {
    h->room = room;
    h->conn->sock.async_read_some(asio::buffer(room.data(), room.size()),
                                  [this, h](error_code ec, std::size_t n) {
                                    if (h->over) return;
                                    giveBackRoom(*h, ec ? 0 : n);
                                    if (ec == asio::error::eof) return closedByApp(h);
                                    if (ec) return broken(h, "Recv failure: " + ec.message());
                                    if (!h->reader->ended()) return read(h);
                                    finish(h, true);
                                  });
  }

  static void giveBackRoom(hop& h, std::size_t filled) {
    if (h.room.empty()) return;
    h.reader->bodyRoomFilled(h.room, filled);
    h.room = {};
  }

  // Nothing came back on a kept-alive connection: the app closed it while it was idle, and
  // the request is sent once more on a new one.
  bool retried(const std::shared_ptr<hop>& h) {
    if (!h->conn->reused || !h->reader->nothingYet() || h->retried) return false;
    h->retried = true;
    pool.dropTo(h->conn->peer);
    h->reader.emplace(h->p->hops.answer(), h->p->hops.isHead());
    connect(h);
    return true;
  }

  void closedByApp(const std::shared_ptr<hop>& h) {
    if (retried(h)) return;
    if (!h->sendFailure.empty() && h->reader->nothingYet()) {
      h->reader->connectionFailed(std::move(h->sendFailure));
    } else {
      h->reader->connectionEnded();
    }
    finish(h, false);
  }

  void broken(const std::shared_ptr<hop>& h, std::string cause) {
    if (retried(h)) return;
    if (!h->sendFailure.empty() && h->reader->nothingYet()) cause = std::move(h->sendFailure);
    h->reader->connectionFailed(std::move(cause));
    finish(h, false);
  }

  // Takes h out of the hops in flight; its connection goes with it.
  void remove(hop& h) {
    h.over = true;
    inFlight[h.slot] = std::move(inFlight.back());
    inFlight[h.slot]->slot = h.slot;
    inFlight.pop_back();
  }

  // The connection could not be made: libcurl carries the hop, and words the failure.
  void handOver(const std::shared_ptr<hop>& h) {
    remove(*h);
    h->conn.reset();
    onward(std::move(h->p), true);
    ended();
  }

  // The answer has ended, whole or not; clean means nothing followed it on the connection.
  void finish(const std::shared_ptr<hop>& h, bool clean) {
    remove(*h);
    giveBackRoom(*h, 0);
    if (clean && h->sendFailure.empty() && h->reader->reusable() &&
        (keepCrowded || !h->p->crowded)) {
      pool.keep(std::move(h->conn));
    }
    h->conn.reset();
    std::unique_ptr<inFlightRequest> p = std::move(h->p);
    auto outcome = p->hops.finish(h->reader->outcome());
    if (outcome) {
      curl.settle(*p, std::move(*outcome));
    } else {
      onward(std::move(p), false);
    }
    ended();
  }

  void watch(clock::time_point due) {
    if (due >= timerDue) return;
    timerDue = due;
    timer.expires_at(due);
    timer.async_wait([this](error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      timerDue = clock::time_point::max();
      expire();
    });
  }

  void expire() {
    const auto now = clock::now();
    std::vector<std::shared_ptr<hop>> late;
    for (const auto& h : inFlight) {
      if (h->p->hops.deadline() <= now) late.push_back(h);
    }
    for (const auto& h : late) {
      if (h->over) continue;
      h->reader->timedOut(std::chrono::duration_cast<std::chrono::milliseconds>(now - h->began));
      finish(h, false);
    }
    for (auto streamsNow = streams; const auto& s : streamsNow) s->expire(now);
    auto next = clock::time_point::max();
    for (const auto& h : inFlight) next = std::min(next, h->p->hops.deadline());
    for (const auto& s : streams) {
      if (s->awaitingHead()) next = std::min(next, s->deadline());
    }
    if (next != clock::time_point::max()) watch(next);
  }
};

http1Transport::http1Transport(asio::io_context& io, curlTransport& curl, onwardFn onward,
                               std::function<void()> ended, bool keepCrowded)
    : state_(std::make_unique<state>(io, curl, std::move(onward), std::move(ended), keepCrowded)) {}

http1Transport::~http1Transport() = default;

std::unique_ptr<inFlightRequest> http1Transport::start(std::unique_ptr<inFlightRequest> p) {
  if (!p->hops.plainHTTP()) return p;
  auto app = state_->pool.addressOf(p->hops.target());
  if (!app) return p;
  state_->start(std::move(p), *app);
  return nullptr;
}

std::unique_ptr<inFlightRequest> http1Transport::stream(std::unique_ptr<inFlightRequest> p,
                                                        std::shared_ptr<requestFlow>& flow) {
  if (!p->hops.plainHTTP()) return p;
  auto app = state_->pool.addressOf(p->hops.target());
  if (!app) return p;
  auto& st = *state_;
  const auto due = p->hops.deadline();
  auto s = std::make_shared<http1Stream>(st.io, st.pool, std::move(p), *app, [&st](http1Stream& s) {
    // Its last holder may be this list: it goes at the loop's next turn.
    auto gone = std::move(st.streams[s.slot]);
    if (s.slot + 1 != st.streams.size()) {
      st.streams[s.slot] = std::move(st.streams.back());
      st.streams[s.slot]->slot = s.slot;
    }
    st.streams.pop_back();
    boost::asio::post(st.io, [gone = std::move(gone)] {});
    st.ended();
  });
  s->slot = st.streams.size();
  st.streams.push_back(s);
  st.watch(due);
  flow = s;
  s->start();
  return nullptr;
}

std::size_t http1Transport::inFlight() const {
  return state_->inFlight.size() + state_->streams.size();
}

void http1Transport::windDown() {
  state_->pool.closeAll();
  state_->timer.cancel();
  state_->timerDue = clock::time_point::max();
}

void http1Transport::failAll(std::string_view cause) {
  auto& st = *state_;
  while (!st.inFlight.empty()) {
    auto h = st.inFlight.back();
    st.remove(*h);
    state::giveBackRoom(*h, 0);
    h->conn.reset();
    st.curl.settle(*h->p, h->p->hops.abandon(cause));
  }
  while (!st.streams.empty()) st.streams.back()->failWith(cause);
  st.pool.closeAll();
}

}  // namespace net
