// Tunnel clients over TLS.

#include "server/handoff.h"
#include "server/tunnel_session.h"
#include "server/tunnel_side.h"

namespace server {

void serveTlsTunnelClient(serverState& st, tcpSocket socket,
                          std::shared_ptr<asio::ssl::context> tls, std::string peer) {
  using namespace tunnelSide;
  auto stream = tlsStream(std::move(socket), *tls);
  std::make_shared<upgradeCheck<tlsStream>>(st, std::move(stream), std::move(peer), std::move(tls))
      ->start();
}

void serveTunnelUpgrade(serverState& st, tlsStream&& stream, tlsHold tls,
                        http::request<http::empty_body>&& request, std::string peer) {
  using namespace tunnelSide;
  std::make_shared<upgradeCheck<tlsStream>>(st, std::move(stream), std::move(peer), std::move(tls))
      ->check(std::move(request));
}

}  // namespace server
