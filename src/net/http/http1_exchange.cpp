#include "net/http/http1_exchange.h"

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstdio>

#include <sys/socket.h>

namespace net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// What one read takes off a connection at most.
constexpr std::size_t readSize = 16 * 1024;
// Body bytes read straight into the body, when at least this many are still to come; and
// what one such read takes at most.
constexpr std::size_t inPlaceFrom = readSize;
constexpr std::size_t inPlaceRead = 256 * 1024;
// Pieces gathered into one write at most.
constexpr std::size_t gatherMost = 64;

std::string chunkSizeLine(std::size_t n) {
  std::array<char, 24> line{};
  int len = std::snprintf(line.data(), line.size(), "%zx\r\n", n);
  return std::string(line.data(), static_cast<std::size_t>(len));
}

// Whether the app has neither closed an idle kept connection nor sent anything on it.
bool idleAndOpen(tcp::socket& sock) {
  char byte = 0;
  const ssize_t n = ::recv(sock.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

bool wouldBlock(const error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// How a connect that was still going when the socket became writable ended.
error_code connectOutcome(tcp::socket& sock) {
  int err = 0;
  socklen_t size = sizeof err;
  if (::getsockopt(sock.native_handle(), SOL_SOCKET, SO_ERROR, &err, &size) != 0) err = errno;
  return err != 0 ? error_code(err, asio::error::get_system_category()) : error_code();
}

}  // namespace

http1Exchange::http1Exchange(http1Home& home, std::unique_ptr<inFlightRequest> p,
                             const appAddress& app)
    : home_(home),
      request_(std::move(p)),
      sink_(request_->sink),
      app_(app),
      deadline_(request_->hops.deadline()),
      streamed_(sink_ != nullptr) {}

http1Exchange::~http1Exchange() = default;

void http1Exchange::start() {
  hopPlan& hops = request_->hops;
  if (streamed_) {
    hops.answer().streamTo(sink_.get(), hops.upgrade(),
                           "the app switched protocols (101) although no upgrade was asked for");
  }
  reader_.emplace(hops.answer(), hops.isHead());
  began_ = clock::now();
  head_ = hops.requestHead();
  // A body given whole goes with the head, and nothing is fed.
  if (!hops.request().streamedBody) {
    body_ = hops.body();
    bodyEnded_ = true;
  }
  // An upgraded connection is never kept, so a streamed upgrade gets one it cannot share.
  if (!streamed_ || !hops.upgrade()) {
    if (auto c = keptConnection()) {
      conn_ = std::move(c);
      conn_->reused = true;
      return exchange();
    }
  }
  connect();
}

std::size_t http1Exchange::openingSize() const {
  return head_.size() + (body_ != nullptr ? body_->size() : 0);
}

bool http1Exchange::allWritten() const {
  return openingSent_ == openingSize() && outFront_ == out_.size();
}

// The newest kept connection to the app. A fed body cannot be sent again once it has gone,
// so for one the connection must not have been closed by the app while it was idle.
std::unique_ptr<appConnection> http1Exchange::keptConnection() {
  while (auto c = home_.pool.take(app_)) {
    if (!request_->hops.request().streamedBody || idleAndOpen(c->sock)) return c;
  }
  return nullptr;
}

// The app's addresses in turn, the one that answered last first.
void http1Exchange::connect() {
  phase_ = phase::connecting;
  auto& at = app_.at;
  if (app_.count == 2 && at[1] == home_.pool.lastConnected()) std::swap(at[0], at[1]);
  connectTo(0, "");
}

// The last address's failure is the exchange's: a streamed one words it, libcurl a whole-body
// one's (it carries the hop).
void http1Exchange::connectTo(std::size_t i, std::string lastError) {
  if (i == app_.count) {
    if (!streamed_) return handOver();
    const std::string port = request_->hops.target().port();
    return tell(request_->hops.abandon("Failed to connect to " +
                                       request_->hops.target().hostname() + " port " +
                                       (port.empty() ? "80" : port) + ": " + lastError));
  }
  const tcp::endpoint peer = app_.at[i];
  conn_ = std::make_unique<appConnection>(home_.io);
  conn_->peer = peer;
  auto& sock = conn_->sock;
  error_code ec;
  sock.open(peer.protocol(), ec);
  if (!ec) sock.set_option(tcp::no_delay(true), ec);
  if (!ec) sock.set_option(asio::socket_base::keep_alive(true), ec);
  if (ec) return connectTo(i + 1, ec.message());
  // Made non-blocking before the connect, so that neither the connect nor the send below
  // waits. Should this fail, async_connect waits for the connect.
  error_code blocking;
  sock.non_blocking(true, blocking);
  if (blocking) {
    sock.async_connect(peer, [self = shared_from_this(), i, at = connection_](error_code ec) {
      if (at != self->connection_ || self->over()) return;
      if (ec) return self->connectTo(i + 1, ec.message());
      self->connected();
    });
    return;
  }
  // To this machine the handshake is most often done inside connect itself: the request is
  // sent at once, with no turn of the loop and no poll and getsockopt to learn how the
  // connect went. The send tells: it fails as the connect did, or finds it still going.
  if (::connect(sock.native_handle(), peer.data(), static_cast<socklen_t>(peer.size())) != 0 &&
      errno != EINPROGRESS) {
    return connectTo(i + 1, error_code(errno, asio::error::get_system_category()).message());
  }
  const std::array<asio::const_buffer, 2> opening{
      asio::buffer(head_), body_ != nullptr ? asio::buffer(*body_) : asio::const_buffer()};
  const std::size_t n = sock.send(opening, 0, ec);
  if (wouldBlock(ec)) {
    sock.async_wait(tcp::socket::wait_write,
                    [self = shared_from_this(), i, at = connection_](error_code ec) {
                      if (at != self->connection_ || self->over()) return;
                      if (!ec) ec = connectOutcome(self->conn_->sock);
                      if (ec) return self->connectTo(i + 1, ec.message());
                      self->connected();
                    });
    return;
  }
  // Nothing was sent: the connection could not be made.
  if (ec) return connectTo(i + 1, ec.message());
  consume(n);
  connected();
}

void http1Exchange::connected() {
  home_.pool.connected(conn_->peer);
  exchange();
}

void http1Exchange::exchange() {
  phase_ = phase::exchanging;
  // Most requests fit the socket's room: sent here, the read is queued in the same turn of
  // the loop, not in one more after a posted completion.
  if (sent_ == 0) {
    if (error_code ec = sendNow()) {
      if (retried()) return;
      writeFailed();
      sendFailure_ = streamed_ ? "" : "Send failure: " + ec.message();
      return read();
    }
  }
  write();
  if (over()) return;
  read();
}

// What the socket takes of the opening now, without waiting; the rest goes through write.
error_code http1Exchange::sendNow() {
  auto& sock = conn_->sock;
  error_code ec;
  if (!sock.non_blocking()) sock.non_blocking(true, ec);
  if (ec) return {};  // a socket that cannot be made non-blocking is written by write alone
  const std::array<asio::const_buffer, 2> opening{
      asio::buffer(head_), body_ != nullptr ? asio::buffer(*body_) : asio::const_buffer()};
  const std::size_t n = sock.send(opening, 0, ec);
  if (wouldBlock(ec)) return {};
  if (ec) return ec;
  consume(n);
  return {};
}

// Nothing came back on a kept connection and nothing fed has gone on it: the app closed it
// while it was idle, and the request goes once more on a new one.
bool http1Exchange::retried() {
  if (!conn_->reused || retried_ || !reader_->nothingYet() || sent_ > openingSize()) return false;
  retried_ = true;
  home_.pool.dropTo(conn_->peer);
  error_code ignored;
  conn_->sock.close(ignored);
  conn_.reset();
  ++connection_;  // what is still to complete on the old one is ignored
  writing_ = false;
  reading_ = false;
  sendFailed_ = false;
  sendFailure_.clear();
  openingSent_ = 0;
  written_ = 0;
  sent_ = 0;
  reader_.emplace(request_->hops.answer(), request_->hops.isHead());
  connect();
  return true;
}

void http1Exchange::feed(std::string piece) {
  if (over() || bodyEnded_ || piece.empty()) return;
  const std::size_t n = piece.size();
  if (phase_ == phase::piped) {
    out_.push_back({std::move(piece), n});
    return write();
  }
  switch (request_->hops.bodyFraming()) {
    case hopPlan::framing::none:
      untilUpgrade_.push_back({std::move(piece), n});
      return;
    case hopPlan::framing::length:
      if (fed_ + n > request_->hops.streamedLength()) {
        return failWith("the request body is longer than its Content-Length of " +
                        std::to_string(request_->hops.streamedLength()) + " bytes");
      }
      out_.push_back({std::move(piece), n});
      break;
    case hopPlan::framing::chunked:
      out_.push_back({chunkSizeLine(n), 0});
      out_.push_back({std::move(piece), n});
      out_.push_back({"\r\n", 0});
      break;
  }
  fed_ += n;
  write();
}

void http1Exchange::endBody() {
  if (over() || bodyEnded_) return;
  bodyEnded_ = true;
  if (phase_ != phase::piped && request_->hops.bodyFraming() == hopPlan::framing::length &&
      fed_ != request_->hops.streamedLength()) {
    return failWith("the request body ended after " + std::to_string(fed_) + " of its " +
                    std::to_string(request_->hops.streamedLength()) + " bytes");
  }
  write();
}

// Everything queued goes out in one gathered write at a time; then the body's end.
void http1Exchange::write() {
  if (writing_ || sendFailed_ || (phase_ != phase::exchanging && phase_ != phase::piped)) return;
  if (allWritten()) {
    out_.clear();
    outFront_ = 0;
    if (!bodyEnded_ || sendingDone_) return;
    // What an upgrade's feeder ends before the 101 ends after it, on the pipe.
    if (streamed_ && phase_ != phase::piped &&
        request_->hops.bodyFraming() == hopPlan::framing::none && request_->hops.upgrade()) {
      return;
    }
    sendingDone_ = true;
    if (phase_ == phase::piped) {
      error_code ignored;
      conn_->sock.shutdown(tcp::socket::shutdown_send, ignored);
      return finishIfDone();
    }
    if (request_->hops.bodyFraming() != hopPlan::framing::chunked) return;
    out_.push_back({"0\r\n\r\n", 0});
  }
  std::vector<asio::const_buffer> buffers;
  const std::size_t count = std::min(out_.size() - outFront_, gatherMost);
  buffers.reserve(count + 2);
  if (openingSent_ < head_.size()) buffers.push_back(asio::buffer(head_) + openingSent_);
  if (body_ != nullptr && openingSent_ < openingSize()) {
    buffers.push_back(asio::buffer(*body_) + (openingSent_ - std::min(openingSent_, head_.size())));
  }
  const bool openingLeft = !buffers.empty();
  for (std::size_t i = 0; i < count; ++i) {
    buffers.push_back(asio::buffer(out_[outFront_ + i].bytes));
  }
  if (!openingLeft && count != 0) buffers.front() += written_;
  writing_ = true;
  // What the socket takes now, no more: bodyTaken then follows the socket, not the pieces.
  conn_->sock.async_write_some(
      buffers, [self = shared_from_this(), at = connection_](error_code ec, std::size_t n) {
        if (at != self->connection_) return;
        self->writing_ = false;
        if (self->over()) return;
        if (wouldBlock(ec)) return self->write();
        if (ec) {
          if (self->retried()) return;
          self->sendFailure_ = self->streamed_ ? "" : "Send failure: " + ec.message();
          return self->writeFailed();
        }
        if (const std::size_t taken = self->consume(n); taken != 0 && !self->sinkDone_) {
          auto sink = self->sink_;
          sink->bodyTaken(taken);
        }
        if (self->over()) return;
        self->write();
      });
}

// The app may answer early and stop reading: reading tells the end. What was not sent stays
// for a retry (retried); the feeder's window bounds it.
void http1Exchange::writeFailed() {
  sendFailed_ = true;
  // A pipe's sending side is over; the app's may still be open.
  if (phase_ == phase::piped) {
    sendingDone_ = true;
    finishIfDone();
  }
}

// Drops the n bytes written from the front of what is queued: how many were the feeder's.
std::size_t http1Exchange::consume(std::size_t n) {
  sent_ += n;
  const std::size_t fromOpening = std::min(n, openingSize() - openingSent_);
  openingSent_ += fromOpening;
  n -= fromOpening;
  std::size_t taken = 0;
  while (n != 0) {
    outPiece& front = out_[outFront_];
    const std::size_t k = std::min(n, front.bytes.size() - written_);
    if (front.taken != 0) taken += k;
    written_ += k;
    n -= k;
    if (written_ == front.bytes.size()) {
      ++outFront_;
      written_ = 0;
    }
  }
  return taken;
}

void http1Exchange::read() {
  if (over() || reading_ || paused_) return;
  if (!held_.empty()) {
    std::string bytes = std::move(held_);
    held_.clear();
    deliver(bytes);
    return;
  }
  if (phase_ == phase::piped && sinkDone_) return;
  if (auto room = reader_->bodyRoom(inPlaceFrom, inPlaceRead); !room.empty()) {
    return readInPlace(room);
  }
  appConnection& c = *conn_;
  if (!c.buffer) c.buffer = std::make_unique_for_overwrite<char[]>(readSize);
  reading_ = true;
  c.sock.async_read_some(
      asio::buffer(c.buffer.get(), readSize),
      [self = shared_from_this(), at = connection_](error_code ec, std::size_t n) {
        if (at != self->connection_) return;
        self->reading_ = false;
        if (self->over()) return;
        if (ec) return self->readEnded(ec);
        self->deliver({self->conn_->buffer.get(), n});
      });
}

// A long body's next bytes, read into its own memory: no copy, and fewer reads.
void http1Exchange::readInPlace(std::span<char> room) {
  room_ = room;
  reading_ = true;
  conn_->sock.async_read_some(
      asio::buffer(room.data(), room.size()),
      [self = shared_from_this(), at = connection_](error_code ec, std::size_t n) {
        if (at != self->connection_) return;
        self->reading_ = false;
        if (self->over()) return;
        self->giveBackRoom(ec ? 0 : n);
        if (ec) return self->readEnded(ec);
        if (!self->reader_->ended()) return self->read();
        self->answerEnded(true);
      });
}

void http1Exchange::giveBackRoom(std::size_t filled) {
  if (room_.empty()) return;
  reader_->bodyRoomFilled(room_, filled);
  room_ = {};
}

// Bytes off the connection, to the answer's reader or, after a 101, to the sink as they are.
// What a pause leaves over waits in held_ for resume.
void http1Exchange::deliver(std::string_view bytes) {
  if (phase_ == phase::piped) return pipe(bytes);
  answerReader& answer = request_->hops.answer();
  auto sink = sink_;  // the sink may cancel from inside its call
  const std::size_t used = reader_->feed(bytes);
  if (over()) return;
  if (!reader_->ended()) {
    if (used < bytes.size()) held_.assign(bytes.substr(used));
    return read();
  }
  if (!streamed_ || !reader_->upgraded() || answer.refusal()) {
    return answerEnded(used == bytes.size());
  }
  phase_ = phase::piped;
  for (auto& piece : untilUpgrade_) out_.push_back(std::move(piece));
  untilUpgrade_.clear();
  write();
  if (over()) return;
  if (used < bytes.size()) return pipe(bytes.substr(used));
  read();
}

void http1Exchange::pipe(std::string_view bytes) {
  if (paused_) {
    held_.append(bytes);
    return;
  }
  auto sink = sink_;
  sink->piece(bytes);
  read();
}

void http1Exchange::readEnded(error_code ec) {
  if (phase_ == phase::piped) {
    if (ec != asio::error::eof) {
      return failWith("reading from the app failed: " + ec.message());
    }
    sinkDone_ = true;
    auto sink = sink_;
    sink->end();
    return finishIfDone();
  }
  if (retried()) return;
  // An app may answer early and stop reading (a body too large): its answer counts, and
  // only when none came is the send's failure the exchange's.
  const bool sendFailed = !sendFailure_.empty() && reader_->nothingYet();
  if (ec == asio::error::eof && !sendFailed) {
    reader_->connectionEnded();
  } else {
    reader_->connectionFailed(sendFailed ? std::move(sendFailure_)
                                         : "Recv failure: " + ec.message());
  }
  answerEnded(false);
}

// The answer has ended, whole or not; clean means nothing followed it on the connection.
void http1Exchange::answerEnded(bool clean) {
  auto self = shared_from_this();
  giveBackRoom(0);
  const bool reusable = clean && reader_->reusable() && bodyEnded_ && sendingDone_ &&
                        allWritten() && !writing_ && !sendFailed_ &&
                        (home_.keepCrowded || !request_->crowded);
  if (streamed_) {
    auto outcome = request_->hops.finish(reader_->outcome());
    if (reusable && outcome && *outcome) home_.pool.keep(std::move(conn_));
    if (outcome) tell(*outcome);
    return close();
  }
  phase_ = phase::over;
  auto gone = home_.remove(*this);
  if (reusable) home_.pool.keep(std::move(conn_));
  conn_.reset();
  auto p = std::move(request_);
  auto outcome = p->hops.finish(reader_->outcome());
  if (outcome) {
    home_.settle(std::move(p), std::move(*outcome));
  } else {
    home_.onward(std::move(p), false);
  }
  home_.ended();
}

// No connection could be made: libcurl carries the hop, and words the failure.
void http1Exchange::handOver() {
  phase_ = phase::over;
  auto gone = home_.remove(*this);
  conn_.reset();
  home_.onward(std::move(request_), true);
  home_.ended();
}

void http1Exchange::tell(const Result<httpAnswer>& outcome) {
  if (sinkDone_) return;
  sinkDone_ = true;
  auto sink = sink_;
  if (outcome) {
    sink->end();
  } else {
    sink->failed(outcome.error());
  }
  if (!over()) close();
}

// A pipe is done once both sides have ended.
void http1Exchange::finishIfDone() {
  if (phase_ == phase::piped && sinkDone_ && sendingDone_) close();
}

void http1Exchange::failWith(std::string_view cause) {
  if (over()) return;
  if (streamed_) return tell(request_->hops.abandon(cause));
  phase_ = phase::over;
  auto gone = home_.remove(*this);
  giveBackRoom(0);
  conn_.reset();
  auto p = std::move(request_);
  auto outcome = p->hops.abandon(cause);
  home_.settle(std::move(p), std::move(outcome));
  home_.ended();
}

bool http1Exchange::watched() const {
  return !over() && (!streamed_ || !request_->hops.answer().headDone());
}

void http1Exchange::expire(clock::time_point now) {
  if (!watched() || deadline_ > now) return;
  reader_->timedOut(std::chrono::duration_cast<std::chrono::milliseconds>(now - began_));
  answerEnded(false);
}

void http1Exchange::pause() {
  paused_ = true;
  request_->hops.answer().hold(true);
}

// The next bytes are read at the loop's next turn, not inside the caller's call.
void http1Exchange::resume() {
  if (!paused_) return;
  paused_ = false;
  request_->hops.answer().hold(false);
  if (over() || resumeQueued_) return;
  resumeQueued_ = true;
  asio::post(home_.io, [self = shared_from_this()] {
    self->resumeQueued_ = false;
    if (self->phase_ == phase::exchanging || self->phase_ == phase::piped) self->read();
  });
}

void http1Exchange::cancel() {
  if (over()) return;
  sinkDone_ = true;
  close();
}

// A streamed exchange's end: its transport lets go of it at the loop's next turn, for its
// last holder may be the transport's list.
void http1Exchange::close() {
  if (over()) return;
  auto self = shared_from_this();
  phase_ = phase::over;
  if (conn_) {
    error_code ignored;
    conn_->sock.close(ignored);
  }
  request_->hops.answer().hold(true);  // a reader still feeding takes nothing more
  request_->sink.reset();
  sink_.reset();
  boost::asio::post(home_.io, [gone = home_.remove(*this)] {});
  home_.ended();
}

}  // namespace net
