#pragma once

// The writing side of a WebSocket connection: one queue of data messages from any thread,
// the control replies of the reading side, and one write in flight at a time, always on the
// loop's thread. Included only by .cpp files of src/net/ws: it brings in Asio.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "net/ws/websocket.h"
#include "net/ws/websocket_frame.h"

namespace net::websocket {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using steadyClock = std::chrono::steady_clock;

// How long an automatic pong or close reply may take to get its turn and be written.
inline constexpr auto replyLimit = std::chrono::seconds(1);
// Frames of data messages written with one system call at most; a pong or close reply can
// go out between two such batches. Two buffers (head, payload) per frame fill the 64 that
// one scatter-gather write takes.
inline constexpr std::size_t maxBatchFrames = 32;
// A batch takes no further message once its payload is this large (a binary message may be
// larger alone), so that a reply never waits long behind a run of large binary frames.
inline constexpr std::size_t maxBatchBytes = maxBatchFrames * maxFramePayload;
// Largest frame head: two bytes, an eight-byte length, the four-byte key.
inline constexpr std::size_t maxFrameHead = 14;

// One data message. The payload is masked in place as it is framed.
struct writeRequest {
  std::vector<std::string> parts;        // the payload: these strings one after the other
  std::size_t size = 0;                  // bytes of all parts
  messageKind kind = messageKind::text;  // a binary message goes out as one frame
  std::chrono::steady_clock::duration limit;
  // Owned by the loop's thread once the message is taken from the queue.
  steadyClock::time_point deadline;  // set when the message's turn comes
  std::uint64_t seq = 0;             // order in which the writer took it
  std::size_t framed = 0;            // payload bytes framed so far
  std::size_t part = 0, partOffset = 0;
  bool started = false, allFramed = false;
  // Called once, by whoever ends the request, on that thread.
  std::function<void(const Result<void>&)> done;

  void finish(const Result<void>& r) {
    if (!done) return;
    auto d = std::move(done);
    d(r);
  }
};

struct controlReply {
  std::string frame;
  steadyClock::time_point deadline;
  bool done = false;  // written, dropped for missing its turn, or the connection failed
  asio::steady_timer doneSignal;
  controlReply(asio::io_context& io, std::string f)
      : frame(std::move(f)), deadline(steadyClock::now() + replyLimit), doneSignal(io) {}
  void end() {
    done = true;
    doneSignal.cancel();
  }
};

// What the writer is doing; every message and reply is written from the loop's thread.
enum class writerState : std::uint8_t {
  idle,       // nothing to write, nothing being written
  scheduled,  // messages queued; a call of writeNext is posted to the loop
  writing,    // one write in flight; what queues meanwhile goes with the next batch
  ended,      // the connection closed or failed: every write fails at once
};

class writer {
 public:
  // Writes on stream (through its TLS layer when tls; a plain socket is made non-blocking,
  // for the first try of each batch). onFailure is called on the loop's
  // thread when a write fails or a message misses its limit; it must close the socket and
  // call fail. moreWritesMayFollow as in dialOptions.
  writer(asio::io_context& io, asio::ssl::stream<tcp::socket>& stream, bool tls,
         std::function<void(Error)> onFailure, std::function<bool()> moreWritesMayFollow);
  writer(const writer&) = delete;
  writer& operator=(const writer&) = delete;

  // Any thread: queues a message, or fails it at once when the writer has ended.
  void submit(std::shared_ptr<writeRequest> req) EXCLUDES(mu_);
  // Any thread: every later write fails with err, and so do those still queued, at once.
  // Returns false if the writer had already ended.
  bool refuse(const Error& err) EXCLUDES(mu_);
  // The loop's thread, once the socket is closed: ends every message (being written or
  // queued) and every reply; they and later writes fail with err, or refuse's error if that
  // came first.
  void fail(const Error& err) EXCLUDES(mu_);

  // The loop's thread: a pong or close reply, ahead of the next batch.
  std::shared_ptr<controlReply> queueReply(std::uint8_t op, std::string payload) EXCLUDES(mu_);
  // Until the reply is written, dropped or its time is up.
  asio::awaitable<void> awaitReply(std::shared_ptr<controlReply> r);

 private:
  // The one batch routine, on the loop's thread, with the writer claimed (scheduled or
  // writing): takes the queue, then writes the waiting replies and the next frames in one
  // write, or goes idle when there is nothing.
  void writeNext() EXCLUDES(mu_);
  // After a batch's write: ends what it carried whole; whether the writer goes on.
  bool batchWritten(const error_code& ec) EXCLUDES(mu_);
  // Drops the first n bytes of the batch; whether that was all of it.
  bool dropSent(std::size_t n);
  void frameBatch();
  void watchDeadline();
  // Frames the next frames of req after `frames` of this batch; returns the new count.
  std::size_t frameMore(writeRequest& req, std::size_t frames);

  asio::io_context& io_;
  asio::ssl::stream<tcp::socket>& stream_;
  const bool tls_;
  const std::function<void(Error)> onFailure_;
  const std::function<bool()> moreWritesMayFollow_;

  base::mutex mu_;
  writerState state_ GUARDED_BY(mu_) = writerState::idle;
  std::deque<std::shared_ptr<writeRequest>> queued_ GUARDED_BY(mu_);
  std::optional<Error> refusal_ GUARDED_BY(mu_);  // set when ended: what later writes get

  // Owned by the loop's thread.
  std::deque<std::shared_ptr<writeRequest>> active_;  // taken from the queue, in order
  std::deque<std::shared_ptr<controlReply>> replies_;
  std::vector<std::shared_ptr<controlReply>> batchReplies_;  // in the write in flight
  std::vector<asio::const_buffer> buffers_;                  // the write in flight
  std::string joined_;  // the same, in one piece, for the TLS stream
  maskKey keys_[maxBatchFrames];
  char heads_[maxBatchFrames][maxFrameHead];
  std::uint64_t nextSeq_ = 0;
  std::uint64_t deadlineFor_ = noMessage;  // the message the deadline timer watches
  static constexpr std::uint64_t noMessage = ~std::uint64_t{0};
  asio::steady_timer deadline_;
};

}  // namespace net::websocket
