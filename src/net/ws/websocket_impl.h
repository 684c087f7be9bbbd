#pragma once

// Inside of a WebSocket connection, shared by the files that implement it (reading, writing,
// proxy dialing). Included only by .cpp files of src/net: it brings in Asio.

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
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "net/loop/client_loop.h"
#include "net/url/url.h"
#include "net/ws/websocket.h"
#include "net/ws/websocket_frame.h"
#include "net/ws/websocket_writer.h"

namespace net::websocket {

using asio::awaitable;
inline constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// A connection's own data messages may wait for their turn; a burst from the server is
// held in memory only this far ahead of the handler (until deliverTo).
inline constexpr std::size_t maxQueuedMessages = 16;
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

// Where an open connection's life is, as its loop's thread sees it.
enum class linkState : std::uint8_t {
  dialing,       // connecting, through a proxy, TLS, the upgrade
  dialTimedOut,  // the dial's limit passed: its socket is closed, every step fails
  open,          // reading and writing
  failed,        // failConnection ran: the socket is closed, everything has ended
};

struct connection::impl : std::enable_shared_from_this<connection::impl> {
  explicit impl(std::shared_ptr<clientLoop> l) : loop(std::move(l)), io(loop->context()) {}

  // First, so that every socket and timer below goes before the loop they wait on.
  std::shared_ptr<clientLoop> loop;
  asio::io_context& io;
  asio::ssl::context tlsContext{asio::ssl::context::tls_client};
  std::optional<asio::ssl::stream<tcp::socket>> stream;
  bool tls = false;  // wss://: reads and writes go through the TLS layer of stream
  // Made by start, once the connection is open; lives as long as the connection.
  std::optional<writer> out;

  // Owned by the loop's thread.
  linkState link = linkState::dialing;
  Error failure;  // once failed: why
  frameReader reader;
  std::string pending;  // bytes received while reading an answer head, not yet framed
  asio::steady_timer readResume{io};
  tcp::resolver resolver{io};
  // Set by deliverTo: messages go here, not to `messages`; let go when the connection fails.
  std::function<Result<void>(messageKind, std::string)> deliver;
  std::deque<receivedMessage> messages;  // received before deliverTo
  // How the reading ended while messages still waited for the handler: told after them.
  std::optional<Error> endAfterQueued;
  bool deliveryEnded = false;  // `deliver` refused a message: nothing more is read
  std::function<void(std::size_t)> onMessage;
  std::function<bool()> moreWritesMayFollow;
  asio::steady_timer dialLimit{io};

  // Why the reading ended, for awaitEnd's caller.
  base::mutex mu;
  base::condition readable;  // awaitEnd's own wake-up
  std::optional<Error> readErr GUARDED_BY(mu);

  tcp::socket& socket() { return stream->next_layer(); }
  bool timedOut() const { return link == linkState::dialTimedOut; }

  // Defined in one file each: g++ gives an inline coroutine's frame a different type in
  // every file that compiles it, which a link-time optimised build reports as an ODR breach.
  awaitable<std::tuple<error_code, std::size_t>> readSome(asio::mutable_buffer b);
  // The dial's own writes (proxy, upgrade request), before the writer exists.
  awaitable<std::tuple<error_code, std::size_t>> writeAll(asio::const_buffer b);
  // Reads until an HTTP answer head is complete; what follows it stays in pending.
  awaitable<Result<std::string>> readHead(bool overTLS);

  awaitable<Result<void>> open(url u, dialOptions opts);
  awaitable<Result<void>> connectThroughHTTP(const url& proxy, const std::string& target);
  awaitable<Result<void>> connectThroughSOCKS5(const url& proxy, const std::string& host,
                                               const std::string& port);
  awaitable<Result<void>> upgrade(const url& u, const std::string& userAgent);
  awaitable<void> readLoop();
  void deliverQueued();
  void handOn(receivedMessage m);  // to `deliver`, unless it has refused one
  void pushMessage(receivedMessage m);
  void endRead(Error err) EXCLUDES(mu);
  void failConnection(Error err) EXCLUDES(mu);
  // Makes the writer and starts reading, on the loop, once the handshake is done.
  void start();
};

}  // namespace net::websocket
