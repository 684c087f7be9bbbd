// The tunnel side of the server, one entry per kind of stream (tunnel_side_plain.cpp,
// tunnel_side_tls.cpp); serveTunnelClient in state.h picks one.

#pragma once

#include <string>

#include "server/state.h"

namespace server {

void servePlainTunnelClient(serverState& st, tcpSocket socket, std::string peer);
void serveTlsTunnelClient(serverState& st, tcpSocket socket,
                          std::shared_ptr<asio::ssl::context> tls, std::string peer);

// "ADDRESS:PORT" of the socket's peer, or "?".
std::string peerOf(const tcpSocket& s);

}  // namespace server
