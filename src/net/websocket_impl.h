#pragma once

// Inside of a WebSocket connection, shared by the files that implement it (connection I/O,
// proxy dialing). Included only by .cpp files of src/net: it brings in Asio.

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
#include <string>
#include <thread>

#include "net/url.h"
#include "net/websocket.h"
#include "net/websocket_frame.h"

namespace net::websocket {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using steadyClock = std::chrono::steady_clock;
using asio::awaitable;
inline constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// A connection's own data messages may wait for their turn; a burst from the server is
// held in memory only this far ahead of the reader.
inline constexpr std::size_t maxQueuedMessages = 16;
// How long an automatic pong or close reply may take to get its turn and be written.
inline constexpr auto replyLimit = std::chrono::seconds(1);
// Largest upgrade or CONNECT answer head we accept.
inline constexpr std::size_t maxAnswerHead = 64 * 1024;

// "host:port" with brackets around an IPv6 literal.
inline std::string joinHostPort(const std::string& host, const std::string& port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

struct controlReply {
  std::string frame;
  steadyClock::time_point deadline;
  bool done = false;
  asio::steady_timer doneSignal;
  controlReply(asio::io_context& io, std::string f)
      : frame(std::move(f)), deadline(steadyClock::now() + replyLimit), doneSignal(io) {}
};

struct writeRequest {
  std::string payload;
  steadyClock::time_point deadline;
  std::size_t sent = 0;  // payload bytes already framed and written
  std::optional<Result<void>> result;
};

struct connection::impl {
  asio::io_context io;
  asio::ssl::context tlsContext{asio::ssl::context::tls_client};
  std::optional<asio::ssl::stream<tcp::socket>> stream;
  bool tls = false;
  std::thread thread;

  // Owned by the I/O thread.
  frameReader reader;
  std::string pending;  // bytes received while reading an answer head, not yet framed
  asio::steady_timer writeSignal{io};
  asio::steady_timer writeDeadline{io};
  asio::steady_timer readResume{io};
  tcp::resolver resolver{io};
  std::deque<std::shared_ptr<controlReply>> replies;
  std::shared_ptr<writeRequest> current;
  bool failed = false;
  bool timedOut = false;

  // Shared with the reader and writer threads.
  std::mutex mu;
  std::condition_variable changed;
  std::deque<std::string> messages;
  std::optional<Error> readErr;
  std::optional<Error> failure;
  bool closed = false;
  std::deque<std::shared_ptr<writeRequest>> writes;

  tcp::socket& socket() { return stream->next_layer(); }

  awaitable<std::tuple<error_code, std::size_t>> readSome(asio::mutable_buffer b) {
    if (tls) co_return co_await stream->async_read_some(b, useTuple);
    co_return co_await socket().async_read_some(b, useTuple);
  }
  awaitable<std::tuple<error_code, std::size_t>> writeAll(asio::const_buffer b) {
    if (tls) co_return co_await asio::async_write(*stream, b, useTuple);
    co_return co_await asio::async_write(socket(), b, useTuple);
  }

  // Reads until an HTTP answer head is complete; what follows it stays in pending.
  awaitable<Result<std::string>> readHead(bool overTLS) {
    char chunk[4096];
    for (;;) {
      if (auto end = pending.find("\r\n\r\n"); end != std::string::npos) {
        std::string head = pending.substr(0, end + 4);
        pending.erase(0, end + 4);
        co_return head;
      }
      if (pending.size() > maxAnswerHead) co_return fail("answer head too large");
      // (g++ 12 mishandles co_await inside a conditional expression.)
      std::tuple<error_code, std::size_t> got;
      if (overTLS) {
        got = co_await readSome(asio::buffer(chunk));
      } else {
        got = co_await socket().async_read_some(asio::buffer(chunk), useTuple);
      }
      auto [ec, n] = got;
      if (ec) co_return fail(ec == asio::error::eof ? "unexpected EOF" : ec.message());
      pending.append(chunk, n);
    }
  }

  awaitable<Result<void>> open(url u, dialOptions opts);
  awaitable<Result<void>> connectThroughHTTP(const url& proxy, const std::string& target);
  awaitable<Result<void>> connectThroughSOCKS5(const url& proxy, const std::string& host,
                                               const std::string& port);
  awaitable<Result<void>> upgrade(const url& u, const std::string& userAgent);
  awaitable<void> readLoop();
  awaitable<void> writeLoop();
  awaitable<void> awaitReply(std::shared_ptr<controlReply> r);
  std::shared_ptr<controlReply> queueReply(std::uint8_t op, std::string payload);
  void endRead(Error err);
  void failConnection(Error err);
  void wakeWriter() { writeSignal.cancel(); }
};

}  // namespace net::websocket
