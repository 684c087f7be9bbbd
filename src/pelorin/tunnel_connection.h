#pragma once

#include <chrono>
#include <memory>

#include "net/websocket.h"
#include "pelorin/response_writer.h"
#include "pelorin/write_gate.h"

// A session's connection as its workers see it: every answer passes the process's write
// gate and gets 15 seconds once its turn has come. Shared by the workers, which may outlive
// the session: on a closed connection a write fails at once.
class tunnelConnection : public responseWriter {
 public:
  static constexpr auto writeLimit = std::chrono::seconds(15);

  tunnelConnection(std::shared_ptr<net::websocket::connection> conn, writeGate& gate)
      : conn_(std::move(conn)), gate_(gate) {}

  void writeResponse(const protocol::Response& r) override;

 private:
  std::shared_ptr<net::websocket::connection> conn_;
  writeGate& gate_;
};
