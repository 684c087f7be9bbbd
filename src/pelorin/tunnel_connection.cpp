#include "pelorin/tunnel_connection.h"

void tunnelConnection::writeResponse(protocol::Response r, std::function<void()> written) {
  // Encoded before the message queues, so that no other writer waits for our encoding; the
  // base64 body moves into the message as it is, without a copy.
  auto parts = protocol::encodeResponseParts(std::move(r));
  // A failed write closes the connection and so ends the session; the answer is lost.
  conn_->writeText(std::move(parts), writeLimit,
                   [written = std::move(written)](const Result<void>&) { written(); });
}

void tunnelConnection::writeHello(std::string hello) {
  std::vector<std::string> parts;
  parts.push_back(std::move(hello));
  conn_->writeText(std::move(parts), writeLimit, [](const Result<void>&) {});
}

void tunnelConnection::writeFrame(std::vector<std::string> parts,
                                  std::function<void(const Result<void>&)> done) {
  conn_->writeBinary(std::move(parts), writeLimit, std::move(done));
}
