#include "net/http/http1_stream.h"

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstdio>
#include <vector>

#include <sys/socket.h>

namespace net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t readSize = 16 * 1024;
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

}  // namespace

http1Stream::http1Stream(asio::io_context& io, connectionPool& pool,
                         std::unique_ptr<inFlightRequest> p, const appAddress& app, endedFn ended)
    : io_(io),
      pool_(pool),
      request_(std::move(p)),
      sink_(request_->sink),
      app_(app),
      ended_(std::move(ended)) {}

http1Stream::~http1Stream() = default;

void http1Stream::start() {
  hopPlan& hops = request_->hops;
  hops.answer().streamTo(sink_.get(), hops.upgrade(),
                         "the app switched protocols (101) although no upgrade was asked for");
  reader_.emplace(hops.answer(), hops.isHead());
  began_ = clock::now();
  queueRequest();
  // A body given whole goes with the head, and nothing is fed.
  if (!hops.request().streamedBody) bodyEnded_ = true;
  // An upgraded connection is never kept, so an upgrade gets one it cannot share.
  if (!hops.upgrade()) {
    if (auto c = keptConnection()) {
      conn_ = std::move(c);
      conn_->reused = true;
      return exchange();
    }
  }
  auto& at = app_.at;
  if (app_.count == 2 && at[1] == pool_.lastConnected()) std::swap(at[0], at[1]);
  connectTo(0, "");
}

// The request's head, and a body given whole, before anything fed.
void http1Stream::queueRequest() {
  hopPlan& hops = request_->hops;
  std::deque<outPiece> opening;
  opening.push_back({hops.requestHead(), 0});
  if (!hops.request().streamedBody) {
    if (const std::string* body = hops.body(); body != nullptr && !body->empty()) {
      opening.push_back({*body, 0});
    }
  }
  openingLeft_ = opening.size();
  openingSize_ = 0;
  for (const auto& piece : opening) openingSize_ += piece.bytes.size();
  out_.insert(out_.begin(), std::make_move_iterator(opening.begin()),
              std::make_move_iterator(opening.end()));
}

// The newest kept connection to the app. A fed body cannot be sent again once it has gone,
// so for one the connection must not have been closed by the app while it was idle.
std::unique_ptr<appConnection> http1Stream::keptConnection() {
  while (auto c = pool_.take(app_)) {
    if (!request_->hops.request().streamedBody || idleAndOpen(c->sock)) return c;
  }
  return nullptr;
}

void http1Stream::exchange() {
  phase_ = phase::exchanging;
  write();
  read();
}

// Nothing came back on a kept connection and nothing fed has gone on it: the app closed it
// while it was idle, and the request goes once more on a new one.
bool http1Stream::retried() {
  if (!conn_->reused || retried_ || !reader_->nothingYet() || sent_ > openingSize_) return false;
  retried_ = true;
  pool_.dropTo(conn_->peer);
  error_code ignored;
  conn_->sock.close(ignored);
  conn_.reset();
  ++connection_;  // what is still to complete on the old one is ignored
  writing_ = false;
  reading_ = false;
  sendFailed_ = false;
  out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(openingLeft_));
  written_ = 0;
  sent_ = 0;
  queueRequest();
  reader_.emplace(request_->hops.answer(), request_->hops.isHead());
  phase_ = phase::connecting;
  auto& at = app_.at;
  if (app_.count == 2 && at[1] == pool_.lastConnected()) std::swap(at[0], at[1]);
  connectTo(0, "");
  return true;
}

// The app's addresses in turn; the last one's failure is the stream's.
void http1Stream::connectTo(std::size_t i, std::string lastError) {
  if (i == app_.count) {
    const std::string port = request_->hops.target().port();
    return tell(request_->hops.abandon("Failed to connect to " +
                                       request_->hops.target().hostname() + " port " +
                                       (port.empty() ? "80" : port) + ": " + lastError));
  }
  const tcp::endpoint peer = app_.at[i];
  conn_ = std::make_unique<appConnection>(io_);
  conn_->peer = peer;
  error_code ec;
  conn_->sock.open(peer.protocol(), ec);
  if (!ec) conn_->sock.set_option(tcp::no_delay(true), ec);
  if (ec) return connectTo(i + 1, ec.message());
  conn_->sock.async_connect(peer, [self = shared_from_this(), i](error_code ec) {
    if (self->over()) return;
    if (ec) return self->connectTo(i + 1, ec.message());
    self->pool_.connected(self->conn_->peer);
    self->exchange();
  });
}

void http1Stream::feed(std::string piece) {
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

void http1Stream::endBody() {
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
void http1Stream::write() {
  if (writing_ || sendFailed_ || (phase_ != phase::exchanging && phase_ != phase::piped)) return;
  if (out_.empty()) {
    if (!bodyEnded_ || sendingDone_) return;
    // What an upgrade's feeder ends before the 101 ends after it, on the pipe.
    if (phase_ != phase::piped && request_->hops.bodyFraming() == hopPlan::framing::none &&
        request_->hops.upgrade()) {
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
  const std::size_t count = std::min(out_.size(), gatherMost);
  buffers.reserve(count);
  for (std::size_t i = 0; i < count; ++i) buffers.push_back(asio::buffer(out_[i].bytes));
  buffers.front() += written_;
  writing_ = true;
  // What the socket takes now, no more: bodyTaken then follows the socket, not the pieces.
  conn_->sock.async_write_some(
      buffers, [self = shared_from_this(), at = connection_](error_code ec, std::size_t n) {
        if (at != self->connection_) return;
        self->writing_ = false;
        if (self->over()) return;
        if (ec == asio::error::would_block || ec == asio::error::try_again) return self->write();
        // The app may answer early and stop reading: reading tells the end. What was not sent
        // stays for a retry (retried); the feeder's window bounds it.
        if (ec) {
          self->sendFailed_ = true;
          // A pipe's sending side is over; the app's may still be open.
          if (self->phase_ == phase::piped) {
            self->sendingDone_ = true;
            self->finishIfDone();
          }
          return;
        }
        if (const std::size_t taken = self->consume(n); taken != 0 && !self->sinkDone_) {
          auto sink = self->sink_;
          sink->bodyTaken(taken);
        }
        if (self->over()) return;
        self->write();
      });
}

// Drops the n bytes written from the front of what is queued: how many were the feeder's.
std::size_t http1Stream::consume(std::size_t n) {
  std::size_t taken = 0;
  while (n != 0) {
    outPiece& front = out_.front();
    const std::size_t k = std::min(n, front.bytes.size() - written_);
    if (front.taken != 0) taken += k;
    written_ += k;
    sent_ += k;
    n -= k;
    if (written_ == front.bytes.size()) {
      out_.pop_front();
      written_ = 0;
      if (openingLeft_ != 0) --openingLeft_;
    }
  }
  return taken;
}

void http1Stream::read() {
  if (over() || reading_ || paused_) return;
  if (!held_.empty()) {
    std::string bytes = std::move(held_);
    held_.clear();
    deliver(bytes);
    return;
  }
  if (phase_ == phase::piped && sinkDone_) return;
  if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(readSize);
  reading_ = true;
  conn_->sock.async_read_some(
      asio::buffer(buffer_.get(), readSize),
      [self = shared_from_this(), at = connection_](error_code ec, std::size_t n) {
        if (at != self->connection_) return;
        self->reading_ = false;
        if (self->over()) return;
        if (ec) return self->readEnded(ec);
        self->deliver({self->buffer_.get(), n});
      });
}

// Bytes off the connection, to the answer's reader or, after a 101, to the sink as they are.
// What a pause leaves over waits in held_ for resume.
void http1Stream::deliver(std::string_view bytes) {
  if (phase_ == phase::piped) return pipe(bytes);
  answerReader& answer = request_->hops.answer();
  auto sink = sink_;  // the sink may cancel from inside its call
  const std::size_t used = reader_->feed(bytes);
  if (over()) return;
  if (!reader_->ended()) {
    if (used < bytes.size()) held_.assign(bytes.substr(used));
    return read();
  }
  if (!reader_->upgraded() || answer.refusal()) return answerEnded(used == bytes.size());
  phase_ = phase::piped;
  for (auto& piece : untilUpgrade_) out_.push_back(std::move(piece));
  untilUpgrade_.clear();
  write();
  if (over()) return;
  if (used < bytes.size()) return pipe(bytes.substr(used));
  read();
}

void http1Stream::pipe(std::string_view bytes) {
  if (paused_) {
    held_.append(bytes);
    return;
  }
  auto sink = sink_;
  sink->piece(bytes);
  read();
}

void http1Stream::readEnded(error_code ec) {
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
  if (ec == asio::error::eof) {
    reader_->connectionEnded();
  } else {
    reader_->connectionFailed("Recv failure: " + ec.message());
  }
  answerEnded(false);
}

// The answer has ended, whole or not; clean means nothing followed it on the connection.
void http1Stream::answerEnded(bool clean) {
  auto self = shared_from_this();
  const bool reusable = clean && reader_->reusable() && bodyEnded_ && sendingDone_ &&
                        out_.empty() && !writing_ && !sendFailed_;
  auto outcome = request_->hops.finish(reader_->outcome());
  if (reusable && outcome && *outcome) pool_.keep(std::move(conn_));
  if (outcome) tell(*outcome);
  close();
}

void http1Stream::tell(const Result<httpAnswer>& outcome) {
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
void http1Stream::finishIfDone() {
  if (phase_ == phase::piped && sinkDone_ && sendingDone_) close();
}

void http1Stream::failWith(std::string_view cause) {
  if (over()) return;
  tell(request_->hops.abandon(cause));
}

void http1Stream::expire(clock::time_point now) {
  if (!awaitingHead() || deadline() > now) return;
  reader_->timedOut(std::chrono::duration_cast<std::chrono::milliseconds>(now - began_));
  answerEnded(false);
}

void http1Stream::pause() {
  paused_ = true;
  request_->hops.answer().hold(true);
}

// The next bytes are read at the loop's next turn, not inside the caller's call.
void http1Stream::resume() {
  if (!paused_) return;
  paused_ = false;
  request_->hops.answer().hold(false);
  if (over() || resumeQueued_) return;
  resumeQueued_ = true;
  asio::post(io_, [self = shared_from_this()] {
    self->resumeQueued_ = false;
    if (self->phase_ == phase::exchanging || self->phase_ == phase::piped) self->read();
  });
}

void http1Stream::cancel() {
  if (over()) return;
  sinkDone_ = true;
  close();
}

void http1Stream::close() {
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
  ended_(*this);
}

}  // namespace net
