// The tunnel listener's connections, handed to the plain or the TLS side.

#include "server/tunnel_side.h"

#include <string>

#include "server/state.h"
#include "server/tls_credentials.h"

namespace server {

std::string peerOf(const tcpSocket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "?";
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

void serveTunnelClient(serverState& st, tcpSocket socket, const tlsCredentials* tls) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  std::string peer = peerOf(socket);
  if (tls)
    serveTlsTunnelClient(st, std::move(socket), tls->current(), std::move(peer));
  else
    servePlainTunnelClient(st, std::move(socket), std::move(peer));
}

}  // namespace server
