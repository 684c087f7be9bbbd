#pragma once

// One exchange on a connection of our own to the app (see http1Transport). Included only by
// .cpp files of src/net: it brings in Asio and libcurl's header.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/http/body_sink.h"
#include "net/http/connection_pool.h"
#include "net/http/curl_transport.h"
#include "net/http/http1_reader.h"

namespace net {

class http1Exchange;

// What the exchanges of one http1Transport share, and how they end there.
class http1Home {
 public:
  http1Home(boost::asio::io_context& io, bool keepCrowded) : io(io), keepCrowded(keepCrowded) {}
  virtual ~http1Home() = default;
  http1Home(const http1Home&) = delete;
  http1Home& operator=(const http1Home&) = delete;

  // A whole-body exchange has its outcome: its done is called.
  virtual void settle(std::unique_ptr<inFlightRequest> p, Result<httpAnswer> outcome) = 0;
  // A whole-body exchange this transport does not go on with: with toCurl, its planned hop,
  // for libcurl to carry; otherwise a redirect's next hop, still to be planned.
  virtual void onward(std::unique_ptr<inFlightRequest> p, bool toCurl) = 0;
  // Takes x out of the exchanges in flight, and gives back the transport's hold on it.
  virtual std::shared_ptr<http1Exchange> remove(http1Exchange& x) = 0;
  // Called after an exchange has ended and gone.
  virtual void ended() = 0;

  boost::asio::io_context& io;
  connectionPool pool;
  // Without it, a crowded exchange's connection closes when it ends.
  bool keepCrowded;
};

// The request head goes out first, with a body given whole, then the body as it is fed; the
// answer's bytes go to the answer's reader as they come off the socket, read only while the
// answer is not paused, a long body of a whole-body answer straight into its memory. A
// whole-body answer (no sink of the caller's) is gathered by the reader's own sink and its
// outcome, or the redirect's next hop, goes back to the transport; a streamed one tells its
// sink. After a 101 the connection is a pipe between the feeder and the sink, and never goes
// back to the pool. Runs on the loop's thread, where every call to it is made.
class http1Exchange final : public requestFlow, public std::enable_shared_from_this<http1Exchange> {
 public:
  using clock = std::chrono::steady_clock;

  http1Exchange(http1Home& home, std::unique_ptr<inFlightRequest> p, const appAddress& app);
  ~http1Exchange() override;
  http1Exchange(const http1Exchange&) = delete;
  http1Exchange& operator=(const http1Exchange&) = delete;

  void start();

  void pause() override;
  void resume() override;
  void feed(std::string piece) override;
  void endBody() override;
  void cancel() override;

  clock::time_point deadline() const { return deadline_; }
  // Whether its time limit still counts: a whole-body exchange's covers all of it, a
  // streamed one's the wait for the head only.
  bool watched() const;
  // The time limit has passed: fails the exchange if it still counts.
  void expire(clock::time_point now);
  // Ends the exchange with cause, its caller told.
  void failWith(std::string_view cause);

  std::size_t slot = 0;  // its place among its transport's exchanges

 private:
  enum class phase { connecting, exchanging, piped, over };
  // One stretch of fed bytes to write; taken is nonzero when they are the feeder's.
  struct outPiece {
    std::string bytes;
    std::size_t taken = 0;
  };

  bool over() const { return phase_ == phase::over; }
  std::size_t openingSize() const;
  bool allWritten() const;
  std::unique_ptr<appConnection> keptConnection();
  void connect();
  void connectTo(std::size_t i, std::string lastError);
  void connected();
  void exchange();
  boost::system::error_code sendNow();
  bool retried();
  void write();
  void writeFailed();
  std::size_t consume(std::size_t n);
  void read();
  void readInPlace(std::span<char> room);
  void giveBackRoom(std::size_t filled);
  void deliver(std::string_view bytes);
  void pipe(std::string_view bytes);
  void readEnded(boost::system::error_code ec);
  void answerEnded(bool clean);
  void handOver();
  void tell(const Result<httpAnswer>& outcome);
  void finishIfDone();
  void close();

  http1Home& home_;
  std::unique_ptr<inFlightRequest> request_;
  std::shared_ptr<answerSink> sink_;  // a streamed exchange's
  appAddress app_;
  clock::time_point deadline_;
  bool streamed_;
  phase phase_ = phase::connecting;
  std::unique_ptr<appConnection> conn_;
  std::optional<http1Reader> reader_;
  clock::time_point began_;

  // What opens the request, its head and a body given whole, written from here: on a kept
  // connection that turns out closed it is sent again, as long as nothing fed has gone.
  std::string head_;
  const std::string* body_ = nullptr;
  std::size_t openingSent_ = 0;
  // What is fed after it, from out_[outFront_], written_ bytes of which have gone.
  std::vector<outPiece> out_;
  std::size_t outFront_ = 0;
  std::size_t written_ = 0;
  std::vector<outPiece> untilUpgrade_;  // fed before the app's 101, for after it
  std::uint64_t sent_ = 0;              // bytes written on the current connection
  unsigned connection_ = 0;             // which connection a completion is for
  bool retried_ = false;
  std::uint64_t fed_ = 0;
  bool writing_ = false;
  bool bodyEnded_ = false;    // endBody was called, or the body was given whole
  bool sendingDone_ = false;  // the body's end (or our side's shutdown) has been written
  bool sendFailed_ = false;
  std::string sendFailure_;  // a whole-body request could not be sent whole: why

  std::span<char> room_;  // of the body, lent to a read in place
  std::string held_;      // read while paused, not yet given to the sink
  bool reading_ = false;
  bool paused_ = false;
  bool resumeQueued_ = false;
  bool sinkDone_ = false;  // the sink has heard its end or failure
};

}  // namespace net
