// Tunnel clients over plain TCP.

#include "server/handoff.h"
#include "server/tunnel_session.h"
#include "server/tunnel_side.h"

namespace server {

void servePlainTunnelClient(serverState& st, tcpSocket socket, std::string peer) {
  using namespace tunnelSide;
  std::make_shared<upgradeCheck<plainStream>>(st, plainStream(std::move(socket)), std::move(peer))
      ->start();
}

void serveTunnelUpgrade(serverState& st, plainStream&& stream,
                        http::request<http::empty_body>&& request, std::string peer) {
  using namespace tunnelSide;
  std::make_shared<upgradeCheck<plainStream>>(st, std::move(stream), std::move(peer))
      ->check(std::move(request));
}

}  // namespace server
