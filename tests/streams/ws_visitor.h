#pragma once

// A visitor's WebSocket to the public side, as a browser or a library opens one: Beast's client,
// every call bounded by its timeout (the socket is closed when one runs out).
//
//   wsVisitor ws(port, "demo.t.example", "/ws");
//   ASSERT_TRUE(ws.open()) << ws.error();
//   ws.write({.binary = true, .payload = bytes});
//   auto echo = ws.read();

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace streams {

using namespace std::chrono_literals;

struct wsMessage {
  bool binary = false;
  std::string payload;
  bool operator==(const wsMessage&) const = default;
};

class wsVisitor {
 public:
  wsVisitor(int port, std::string host, std::string target);
  ~wsVisitor();
  wsVisitor(const wsVisitor&) = delete;
  wsVisitor& operator=(const wsVisitor&) = delete;

  // Connects and shakes hands.
  bool open(std::chrono::milliseconds timeout = 10s);
  bool write(const wsMessage& m, std::chrono::milliseconds timeout = 10s);
  std::optional<wsMessage> read(std::chrono::milliseconds timeout = 10s);
  bool ping(const std::string& payload, std::chrono::milliseconds timeout = 10s);
  // The payloads of the pongs seen while reading, in order.
  std::vector<std::string> pongs() const;
  // Sends a close with code and waits for the peer's close; the code it answered with.
  std::optional<int> close(int code, std::chrono::milliseconds timeout = 10s);

  // What went wrong last, for failure messages.
  const std::string& error() const { return error_; }

 private:
  struct state;
  std::unique_ptr<state> s_;
  std::string error_;
};

}  // namespace streams
