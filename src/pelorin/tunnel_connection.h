#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/ws/websocket.h"
#include "pelorin/response_writer.h"

// A session's connection as its answers see it: answers go out whole, one at a time in the
// order their exchanges ended, each with 15 seconds once its turn has come. Shared by every
// request in flight (on the session's loop or a worker), which may outlive the session: on a
// closed connection a write fails at once.
// Only one connection is open at any time (a session closes its own before the next one
// dials), so this order holds across the whole process.
class tunnelConnection : public responseWriter {
 public:
  static constexpr auto writeLimit = std::chrono::seconds(15);

  explicit tunnelConnection(std::shared_ptr<net::websocket::connection> conn)
      : conn_(std::move(conn)) {}

  void writeResponse(protocol::Response r, std::function<void()> written) override;
  // The client's hello of the stream extension; a failure ends the session.
  void writeHello(std::string hello);
  // One binary message of the stream extension, in one frame.
  void writeFrame(std::vector<std::string> parts, std::function<void(const Result<void>&)> done);

 private:
  std::shared_ptr<net::websocket::connection> conn_;
};
