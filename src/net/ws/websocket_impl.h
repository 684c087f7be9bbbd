#pragma once

// Inside of a WebSocket connection, shared by the files that implement it (reading, writing,
// proxy dialing). Included only by .cpp files of src/net: it brings in Asio.

#include <sys/uio.h>

#include <atomic>
// g++ 12 reports Asio's coroutine frames (own operator new and delete) as mismatched when
// optimising, in this header's coroutines and those of the files that include it; a known
// false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "net/loop/client_loop.h"
#include "net/url/url.h"
#include "net/ws/websocket.h"
#include "net/ws/websocket_frame.h"

namespace net::websocket {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using steadyClock = std::chrono::steady_clock;
using asio::awaitable;
inline constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// A connection's own data messages may wait for their turn; a burst from the server is
// held in memory only this far ahead of the handler (until deliverTo).
inline constexpr std::size_t maxQueuedMessages = 16;
// How long an automatic pong or close reply may take to get its turn and be written.
inline constexpr auto replyLimit = std::chrono::seconds(1);
// Largest upgrade or CONNECT answer head we accept.
inline constexpr std::size_t maxAnswerHead = 64 * 1024;

// "host:port" with brackets around an IPv6 literal.
inline std::string joinHostPort(const std::string& host, const std::string& port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

// A data message received, waiting for the handler.
struct receivedMessage {
  messageKind kind;
  std::string data;
};

struct controlReply {
  std::string frame;
  steadyClock::time_point deadline;
  bool done = false;
  asio::steady_timer doneSignal;
  controlReply(asio::io_context& io, std::string f)
      : frame(std::move(f)), deadline(steadyClock::now() + replyLimit), doneSignal(io) {}
};

// Frames of data messages written with one system call at most; a pong or close reply can
// go out between two such batches. Two buffers (head, payload) per frame fill the 64 that
// one scatter-gather write takes.
inline constexpr std::size_t maxBatchFrames = 32;
// Largest frame head: two bytes, an eight-byte length, the four-byte key.
inline constexpr std::size_t maxFrameHead = 14;

// One data message from a writer to the loop's thread. The payload is masked in place as it
// is framed.
struct writeRequest {
  std::vector<std::string> parts;        // the payload: these strings one after the other
  std::size_t size = 0;                  // bytes of all parts
  messageKind kind = messageKind::text;  // a binary message goes out as one frame
  std::chrono::steady_clock::duration limit;
  // Owned by the loop's thread.
  steadyClock::time_point deadline;  // set when the message's turn comes
  std::uint64_t seq = 0;             // order in which the loop's thread took it
  std::size_t framed = 0;            // payload bytes framed so far
  std::size_t part = 0, partOffset = 0;
  bool started = false, allFramed = false;
  // Framed bytes a calling thread could not write itself, to go out before anything else.
  std::string unwritten;
  // Called once, by whoever ends the request, on that thread.
  std::function<void(const Result<void>&)> done;

  void finish(const Result<void>& r) {
    auto d = std::move(done);
    d(r);
  }
};

// Who holds the socket's sending side. One holder at a time; a message that finds it idle
// and nothing queued is written by its own writer, any other queues for the write loop.
enum class sendingSide : std::uint8_t {
  idle,            // nobody writes; the write loop sleeps until woken
  loop,            // the write loop writes, or is woken to
  caller,          // a writer sends its own messages (writeDirect); the write loop sleeps
  callerThenLoop,  // the same, and the write loop has work for when the caller is done
};

struct connection::impl : std::enable_shared_from_this<connection::impl> {
  explicit impl(std::shared_ptr<clientLoop> l) : loop(std::move(l)), io(loop->context()) {}

  // First, so that every socket and timer below goes before the loop they wait on.
  std::shared_ptr<clientLoop> loop;
  asio::io_context& io;
  asio::ssl::context tlsContext{asio::ssl::context::tls_client};
  std::optional<asio::ssl::stream<tcp::socket>> stream;
  bool tls = false;

  // Owned by the loop's thread.
  frameReader reader;
  std::string pending;  // bytes received while reading an answer head, not yet framed
  asio::steady_timer writeSignal{io};
  asio::steady_timer writeDeadline{io};
  asio::steady_timer readResume{io};
  tcp::resolver resolver{io};
  std::deque<std::shared_ptr<controlReply>> replies;
  std::deque<std::shared_ptr<writeRequest>> active;  // taken from `writes`, in order
  std::uint64_t nextSeq = 0;                         // numbers the requests taken
  std::string joined;                                // one batch, for the TLS stream
  bool failed = false;
  bool timedOut = false;
  bool deliveryEnded = false;  // `deliver` refused a message: nothing more is read
  std::function<void(std::size_t)> onMessage;
  std::function<bool()> moreWritesMayFollow;
  asio::steady_timer dialLimit{io};

  // Shared with the reader and writer threads, under mu.
  std::mutex mu;
  std::condition_variable readable;  // awaitEnd's own wake-up
  std::deque<receivedMessage> messages;
  std::optional<Error> readErr;
  // How the reading ended while messages still waited for the handler: told after them.
  std::optional<Error> endAfterQueued;
  std::optional<Error> failure;
  bool closed = false;
  sendingSide sender = sendingSide::idle;
  std::condition_variable callerDone;  // failConnection waits for the caller's write to end
  std::deque<std::shared_ptr<writeRequest>> writes;
  std::function<Result<void>(messageKind, std::string)>
      deliver;  // set: messages go here, not to `messages`
  int fd = -1;  // the socket, for writes from a writer's own thread (plain TCP only)
  // Scratch of the thread that holds the sending side as caller, kept for the next.
  std::vector<asio::const_buffer> directBuffers;
  std::vector<iovec> directIov;
  // Messages the loop's thread itself submitted in this turn, while it holds the sending side
  // as caller and more may follow (moreWritesMayFollow): they leave together at the turn's
  // end (flushCorked), as few system calls as batches. Owned by the loop's thread.
  std::vector<std::shared_ptr<writeRequest>> corked;

  tcp::socket& socket() { return stream->next_layer(); }

  // Defined in one file each: g++ gives an inline coroutine's frame a different type in
  // every file that compiles it, which a link-time optimised build reports as an ODR breach.
  awaitable<std::tuple<error_code, std::size_t>> readSome(asio::mutable_buffer b);
  awaitable<std::tuple<error_code, std::size_t>> writeAll(asio::const_buffer b);
  // One scatter-gather write. The TLS stream would make a record of each buffer, so for it
  // the buffers are joined first.
  awaitable<std::tuple<error_code, std::size_t>> writeAll(const std::vector<asio::const_buffer>& b);
  // Reads until an HTTP answer head is complete; what follows it stays in pending.
  awaitable<Result<std::string>> readHead(bool overTLS);

  awaitable<Result<void>> open(url u, dialOptions opts);
  awaitable<Result<void>> connectThroughHTTP(const url& proxy, const std::string& target);
  awaitable<Result<void>> connectThroughSOCKS5(const url& proxy, const std::string& host,
                                               const std::string& port);
  awaitable<Result<void>> upgrade(const url& u, const std::string& userAgent);
  awaitable<void> readLoop();
  awaitable<void> writeLoop();
  awaitable<void> awaitReply(std::shared_ptr<controlReply> r);
  std::shared_ptr<controlReply> queueReply(std::uint8_t op, std::string payload);
  bool takeWrites();
  void frameBatch(std::vector<asio::const_buffer>& out, char (*heads)[maxFrameHead]);
  // Queues a message, or sends it from the calling thread when nobody is writing (the I/O
  // thread: at the end of its turn, with the others it submits in that turn).
  void submit(std::shared_ptr<writeRequest> req);
  struct directOutcome {
    std::size_t whole = 0;        // the first messages of the batch, sent whole
    std::optional<Error> failed;  // the write failed: the rest fail with it
  };
  directOutcome writeDirect(std::span<const std::shared_ptr<writeRequest>> batch, bool onLoop);
  // writeDirect, then ends the messages it sent whole, and the rest if the write failed.
  void sendDirect(std::span<const std::shared_ptr<writeRequest>> batch, bool onLoop);
  void flushCorked();
  void deliverQueued();
  void handOn(receivedMessage m);  // to `deliver`, unless it has refused one
  void finishWritten();
  void pushMessage(receivedMessage m);
  void endRead(Error err);
  void failConnection(Error err);
  void wakeWriter() { writeSignal.cancel(); }
  // Frames the next frames of req, up to maxBatchFrames in all; returns the new count.
  static std::size_t frameMore(writeRequest& req, std::vector<asio::const_buffer>& out,
                               char (*heads)[maxFrameHead], const maskKey* keys,
                               std::size_t frames);
  // Starts the read and write loops on the loop, once the handshake is done.
  void start();
};

}  // namespace net::websocket
