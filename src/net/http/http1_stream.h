#pragma once

// One streamed exchange on a connection of our own to the app (see http1Transport). Included
// only by .cpp files of src/net: it brings in Asio and libcurl's header.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/http/body_sink.h"
#include "net/http/connection_pool.h"
#include "net/http/curl_transport.h"
#include "net/http/http1_reader.h"

namespace net {

// The request head goes out first, then the body as it is fed; the answer's bytes go to the
// sink as they come off the socket, read only while the sink is not paused. After a 101 the
// connection is a pipe between the feeder and the sink, and never goes back to the pool.
// Runs on the loop's thread, where every call to it is made.
class http1Stream final : public requestFlow, public std::enable_shared_from_this<http1Stream> {
 public:
  using clock = std::chrono::steady_clock;
  // Called once the stream is over: its sink has heard the end, and its connection is
  // closed or kept.
  using endedFn = std::function<void(http1Stream&)>;

  http1Stream(boost::asio::io_context& io, connectionPool& pool, std::unique_ptr<inFlightRequest> p,
              const appAddress& app, endedFn ended);
  ~http1Stream() override;
  http1Stream(const http1Stream&) = delete;
  http1Stream& operator=(const http1Stream&) = delete;

  void start();

  void pause() override;
  void resume() override;
  void feed(std::string piece) override;
  void endBody() override;
  void cancel() override;

  clock::time_point deadline() const { return request_->hops.deadline(); }
  // The time limit covers the wait for the head only.
  bool awaitingHead() const { return !over() && !request_->hops.answer().headDone(); }
  // The time limit has passed: fails the stream if its head has not come.
  void expire(clock::time_point now);
  // Ends the stream with cause, the sink told.
  void failWith(std::string_view cause);

  std::size_t slot = 0;  // its place among its transport's streams

 private:
  enum class phase { connecting, exchanging, piped, over };
  // One stretch of bytes to write; taken is nonzero when they are the feeder's.
  struct outPiece {
    std::string bytes;
    std::size_t taken = 0;
  };

  bool over() const { return phase_ == phase::over; }
  void queueRequest();
  std::unique_ptr<appConnection> keptConnection();
  void connectTo(std::size_t i, std::string lastError);
  void exchange();
  bool retried();
  void write();
  std::size_t consume(std::size_t n);
  void read();
  void deliver(std::string_view bytes);
  void pipe(std::string_view bytes);
  void readEnded(boost::system::error_code ec);
  void answerEnded(bool clean);
  void tell(const Result<httpAnswer>& outcome);
  void finishIfDone();
  void close();

  boost::asio::io_context& io_;
  connectionPool& pool_;
  std::unique_ptr<inFlightRequest> request_;
  std::shared_ptr<answerSink> sink_;
  appAddress app_;
  endedFn ended_;
  phase phase_ = phase::connecting;
  std::unique_ptr<appConnection> conn_;
  std::optional<http1Reader> reader_;
  clock::time_point began_;

  std::deque<outPiece> out_;
  // The pieces that open the request (its head, and a body given whole), at out_'s front
  // until written: on a kept connection that turns out closed they are sent again, as long
  // as no byte after them has gone.
  std::size_t openingLeft_ = 0;
  std::size_t openingSize_ = 0;  // their bytes
  std::uint64_t sent_ = 0;       // bytes written on the current connection
  unsigned connection_ = 0;      // which connection a completion is for
  bool retried_ = false;
  std::deque<outPiece> untilUpgrade_;  // fed before the app's 101, for after it
  std::size_t written_ = 0;            // of out_.front()
  std::uint64_t fed_ = 0;
  bool writing_ = false;
  bool bodyEnded_ = false;    // endBody was called
  bool sendingDone_ = false;  // the body's end (or our side's shutdown) has been written
  bool sendFailed_ = false;

  std::unique_ptr<char[]> buffer_;
  std::string held_;  // read while paused, not yet given to the sink
  bool reading_ = false;
  bool paused_ = false;
  bool resumeQueued_ = false;
  bool sinkDone_ = false;  // the sink has heard its end or failure
};

}  // namespace net
