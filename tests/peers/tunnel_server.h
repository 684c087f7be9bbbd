#pragma once

// A tunnel server for tests, on 127.0.0.1: accepts (or refuses) WebSocket upgrades, records
// each upgrade request, sends anything (whole messages, raw frame bytes, pings, closes) and
// reads back what the client sends, as raw frames or as whole messages. Plain or TLS.
//
//   testTunnelServer server;
//   // start pelorin with -server server.url() ...
//   auto peer = server.accept(5s);          // the next upgraded connection
//   peer->sendText(R"({"type":"request","id":"1",...})");
//   auto answer = peer->nextMessage(5s);    // the client's Response JSON
//
// Every wait is bounded by its timeout. Nothing here leaves the loopback interface.

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support {

// One frame as the client sent it, payload already unmasked.
struct wsFrame {
  bool fin = false;
  int rsv = 0;  // the three RSV bits
  int opcode = 0;
  bool masked = false;
  std::array<unsigned char, 4> key{};
  std::string payload;

  // The close code of a close frame, or nullopt when it carries none.
  std::optional<int> closeCode() const;
};

// A whole data message from the client (its frames joined).
struct wsMessage {
  int opcode = 0;  // 1 text, 2 binary
  std::string payload;
  std::size_t frames = 0;
};

// The upgrade request of one connection attempt, and when it arrived.
struct upgradeRequest {
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::chrono::steady_clock::time_point at;

  // The first value of a header (name compared without case), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
};

class tunnelPeer;

class testTunnelServer {
 public:
  struct options {
    bool tls = false;
    std::string certFile, keyFile;  // PEM, for tls
  };
  testTunnelServer();
  explicit testTunnelServer(options opts);
  ~testTunnelServer();
  testTunnelServer(const testTunnelServer&) = delete;
  testTunnelServer& operator=(const testTunnelServer&) = delete;

  int port() const;
  // "ws://127.0.0.1:PORT" (or wss://localhost:PORT with tls).
  std::string url() const;

  // Answer the following upgrades with this HTTP status and close (0: accept them).
  void refuseWith(int status);

  // The next accepted connection, or nullptr on timeout.
  std::shared_ptr<tunnelPeer> accept(std::chrono::milliseconds timeout);
  // The next upgrade request seen, accepted or refused, or nullopt on timeout.
  std::optional<upgradeRequest> nextAttempt(std::chrono::milliseconds timeout);
  // TLS handshakes that failed so far (a client refusing our certificate).
  int tlsFailures() const;
  // Waits until at least n TLS handshakes have failed.
  bool waitTlsFailures(int n, std::chrono::milliseconds timeout);

  struct state;

 private:
  std::shared_ptr<state> s_;
};

class tunnelPeer {
 public:
  const upgradeRequest& request() const;

  // Each send returns once the bytes are handed to the socket.
  void sendText(std::string_view text);
  void sendBinary(std::string_view bytes);
  // An unmasked frame with FIN set and the given first byte's opcode.
  void sendFrame(int opcode, std::string_view payload, bool fin = true);
  // Bytes exactly as given, for broken frames.
  void sendRaw(std::string_view bytes);
  void ping(std::string_view payload);
  void close(int code, std::string_view reason);
  void closeWithoutCode();
  // Closes the TCP connection without a close frame.
  void vanish();
  // Stops and resumes taking bytes from the socket, to build up back-pressure.
  void pauseReading();
  void resumeReading();
  // Bytes the client sent that wait in the socket's receive buffer.
  std::size_t unreadBytes();
  // While reading is paused: waits until the client can send no more (the receive buffer
  // has stopped growing), so that its writes are held up.
  bool waitBackPressure(std::chrono::milliseconds timeout);

  // The next frame the client sent, control frames included.
  std::optional<wsFrame> nextFrame(std::chrono::milliseconds timeout);
  // The next whole data message; control frames met on the way are skipped.
  std::optional<wsMessage> nextMessage(std::chrono::milliseconds timeout);
  // True once the client has closed the TCP connection.
  bool waitClosed(std::chrono::milliseconds timeout);

  struct state;
  explicit tunnelPeer(std::shared_ptr<state> s) : s_(std::move(s)) {}

 private:
  std::shared_ptr<state> s_;
};

// The RFC 6455 accept value for a key.
std::string websocketAccept(std::string_view key);

}  // namespace testing_support
