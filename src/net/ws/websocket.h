#pragma once

// A WebSocket client connection (RFC 6455) over TCP or TLS, with proxies from the
// environment. It reads and writes on a client loop (net/client_loop.h) that it does not own;
// any number of threads may write, one message at a time.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/proxy/proxy.h"

namespace net {
class clientLoop;
}

namespace net::websocket {

// What a data message carries, as its first frame says.
enum class messageKind { text, binary };

struct dialOptions {
  // Limit on everything from the TCP connect through proxy, TLS and upgrade answer.
  std::chrono::milliseconds timeout = std::chrono::seconds(45);
  std::string userAgent = "pelorin";
  envLookup env = processEnv();
  // Called on the loop's thread for each data message before it is queued. A seam for tests,
  // which throw from it to see the connection contain the failure.
  std::function<void(std::size_t size)> onMessage;
  // Asked on the loop's thread when a message is written there: whether other work in flight
  // on the loop may write in the same turn. If so the message waits for the turn's end, to
  // leave with theirs in one system call.
  std::function<bool()> moreWritesMayFollow;
};

class connection {
 public:
  struct impl;
  explicit connection(std::unique_ptr<impl> p);
  ~connection();  // closes
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  // Writes one text message in frames of at most 4096 payload bytes, without waiting: done is
  // called once with the outcome, on whichever thread ends the write (perhaps this one, before
  // the call returns); it must not call back into the connection. Messages go out whole, one
  // after the other, in the order the calls came; the limit counts from the moment the
  // message's turn comes, never while it waits. A failed write, a missed limit included,
  // closes the connection: reading then ends with the write's error, and every queued and
  // later write fails at once. The message is the parts one after the other: a large part is
  // handed over, not copied. The loop's thread writes every message: one written there goes
  // out at once when nothing else may follow in its turn (dialOptions::moreWritesMayFollow),
  // otherwise at the turn's end with the others; one from another thread at the loop's next
  // turn.
  void writeText(std::vector<std::string> parts, std::chrono::steady_clock::duration limit,
                 std::function<void(const Result<void>&)> done);
  // As writeText, but a binary message, and it goes out as one frame whatever its size (the
  // peer of a stream wants each message in one frame). Text and binary messages share one
  // queue and leave in the order of the calls.
  void writeBinary(std::vector<std::string> parts, std::chrono::steady_clock::duration limit,
                   std::function<void(const Result<void>&)> done);

  // From now on hands each data message and its kind to handler, on the loop's thread; messages
  // received before (the connection reads at most 16 ahead of it) go first, in order. The handler
  // must not block. When it returns an error, reading stops and ends with that error. Pings are
  // answered and a close frame is replied to by the connection itself.
  void deliverTo(std::function<Result<void>(messageKind kind, std::string data)> handler);
  // Blocks until reading ends and returns why: a close frame, a protocol violation (answered
  // with close 1002), the end of the stream, a failed write, or the handler's error. Every
  // later call returns the same error.
  Error awaitEnd();

  // Closes the TCP connection (no close frame), on the loop's thread at its next turn.
  // Queued and later writes fail at once. Must not be called from a write.
  void close();

 private:
  std::shared_ptr<impl> impl_;
};

// Opens a connection to a ws:// or wss:// URL (any letter case of the scheme; no user).
// Sends the upgrade request with Host, Upgrade, Connection, Sec-WebSocket-Key,
// Sec-WebSocket-Version and User-Agent and nothing else. The connection lives on loop;
// dial blocks the calling thread, which must not be the loop's, until it is open or failed.
Result<std::shared_ptr<connection>> dial(const std::shared_ptr<clientLoop>& loop,
                                         const std::string& rawURL, const dialOptions& opts = {});

}  // namespace net::websocket
