// Tunnel clients over TLS.

#include "server/tunnel_session.h"
#include "server/tunnel_side.h"

namespace server {

void serveTlsTunnelClient(serverState& st, tcp::socket socket, asio::ssl::context& tls,
                          std::string peer) {
  using namespace tunnelSide;
  // No owner is kept here: the handshake handler set up by start holds the shared pointer that
  // keeps the object alive.
  std::make_shared<upgradeCheck<tlsStream>>(st, tlsStream(std::move(socket), tls), std::move(peer))
      ->start();
}

}  // namespace server
