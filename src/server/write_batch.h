#pragma once

// The stream layer under a tunnel's WebSocket: small messages written while a write is in
// progress leave together after it, in one system call, where each would have taken its own. Pulls
// in Beast: for the tunnel side only.

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/throw_exception.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/handoff.h"

namespace server {

// Takes small writes into a batch and completes them at once. A synchronous write waits in the
// batch for send(): at once, or after the turn, when more writes are likely to come in it (the
// requests of other visitors read in the same turn); what gathers while a write is in progress
// goes out in one write when that one is done. A larger write, or one that
// finds the batch full, waits and goes out behind the batch in the same gathered write, so
// that what waits in memory stays under batchLimit + smallWrite. At most one asynchronous write
// at a time (the WebSocket stream's rule); synchronous ones only when room() says so.
template <class Next>
class writeBatch {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;
  static constexpr std::size_t smallWrite = 16 * 1024;
  static constexpr std::size_t batchLimit = 64 * 1024;

  template <class... Args>
  explicit writeBatch(Args&&... args)
      : next_(std::forward<Args>(args)...), timer_(next_.get_executor()) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() { return next_.get_executor(); }

  // Whoever owns the stream, kept alive while the batch is being written; and what to do when
  // a write to the socket takes longer than limit.
  void setOwner(std::weak_ptr<void> owner, std::chrono::milliseconds limit,
                std::function<void()> onStuck) {
    owner_ = std::move(owner);
    limit_ = limit;
    onStuck_ = std::move(onStuck);
  }

  // Whether a write of at most smallWrite bytes is taken at once now.
  bool room() const { return !waiting_ && batch_.size() < batchLimit; }

  template <class Buffers>
  std::size_t read_some(const Buffers& b, beast::error_code& ec) {
    return next_.read_some(b, ec);
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& b) {
    return next_.read_some(b);
  }
  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& b, Handler&& h) {
    return next_.async_read_some(b, std::forward<Handler>(h));
  }

  // Into the batch, whole (the caller asked room() first); it leaves with send().
  template <class Buffers>
  std::size_t write_some(const Buffers& b, beast::error_code& ec) {
    if (failed_) {
      ec = failed_;
      return 0;
    }
    ec = {};
    append(b);
    return asio::buffer_size(b);
  }

  // Writes the batch now, or once the handlers already queued have run (soon).
  void send(bool soon) {
    if (inFlight_ || sendPosted_ || batch_.empty()) return;
    if (!soon) return flush();
    sendPosted_ = true;
    asio::post(get_executor(), [this, owner = owner_.lock()] {
      sendPosted_ = false;
      if (!inFlight_) flush();
    });
  }
  // Asio's synchronous streams have it; nothing here calls it.
  template <class Buffers>
  std::size_t write_some(const Buffers& b) {
    beast::error_code ec;
    const auto n = write_some(b, ec);
    if (ec) boost::throw_exception(boost::system::system_error(ec));
    return n;
  }

  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& b, Handler&& h) {
    return asio::async_initiate<Handler, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) { this->start(buffers, std::move(handler)); },
        h, b);
  }

 private:
  template <class Buffers, class Handler>
  void start(const Buffers& b, Handler handler) {
    const std::size_t n = asio::buffer_size(b);
    if (failed_ || (n <= smallWrite && room())) {
      const auto ec = failed_;
      if (!ec) {
        append(b);
        if (!inFlight_) flush();
      }
      asio::post(get_executor(),
                 [h = std::move(handler), ec, n = ec ? 0 : n]() mutable { h(ec, n); });
      return;
    }
    waiting_ = true;
    waitingBuffers_.assign(asio::buffer_sequence_begin(b), asio::buffer_sequence_end(b));
    waitingSize_ = n;
    waitingHandler_ = [h = std::move(handler)](beast::error_code ec, std::size_t n) mutable {
      h(ec, n);
    };
    if (!inFlight_) flush();
  }

  template <class Buffers>
  void append(const Buffers& b) {
    for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b); ++it) {
      const asio::const_buffer piece(*it);
      batch_.append(static_cast<const char*>(piece.data()), piece.size());
    }
  }

  void flush() {
    if (batch_.empty() && !waiting_) return;
    inFlight_ = true;
    writing_.swap(batch_);
    gather_.clear();
    if (!writing_.empty()) gather_.push_back(asio::buffer(writing_));
    writingHandler_ = nullptr;
    std::size_t waited = 0;
    if (waiting_) {
      gather_.insert(gather_.end(), waitingBuffers_.begin(), waitingBuffers_.end());
      writingHandler_ = std::move(waitingHandler_);
      waited = waitingSize_;
      waiting_ = false;
    }
    auto owner = owner_.lock();
    if (limit_.count() > 0) {
      timer_.expires_after(limit_);
      timer_.async_wait([this, owner](beast::error_code ec) {
        if (!ec && inFlight_ && onStuck_) onStuck_();
      });
    }
    asio::async_write(next_, gather_, [this, owner, waited](beast::error_code ec, std::size_t) {
      done(ec, waited);
    });
  }

  void done(beast::error_code ec, std::size_t waited) {
    timer_.cancel();
    inFlight_ = false;
    writing_.clear();
    if (writing_.capacity() > 2 * batchLimit) writing_ = std::string();
    if (ec) {
      failed_ = ec;
      batch_.clear();
    }
    if (auto h = std::move(writingHandler_)) h(ec, ec ? 0 : waited);
    if (!failed_) flush();
  }

  Next next_;
  steadyTimer timer_;
  std::weak_ptr<void> owner_;
  std::chrono::milliseconds limit_{0};
  std::function<void()> onStuck_;
  std::string batch_;    // taken, not yet being written
  std::string writing_;  // being written
  std::vector<asio::const_buffer> gather_;
  bool inFlight_ = false, sendPosted_ = false;
  bool waiting_ = false;  // an asynchronous write waits for the batch before it
  std::vector<asio::const_buffer> waitingBuffers_;
  std::size_t waitingSize_ = 0;
  std::move_only_function<void(beast::error_code, std::size_t)> waitingHandler_, writingHandler_;
  beast::error_code failed_;
};

// The WebSocket's closing handshake ends the connection beneath.
template <class Next, class Handler>
void async_teardown(beast::role_type role, writeBatch<Next>& s, Handler&& h) {
  using beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(h));
}

template <class Next>
void teardown(beast::role_type role, writeBatch<Next>& s, beast::error_code& ec) {
  using beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

}  // namespace server
