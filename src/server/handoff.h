#pragma once

// How the shared listener (tunnel clients and visitors on one port) hands a connection on
// once it has read the first request's head: to the tunnel side for an upgrade at /connect,
// to the public side for everything else. Pulls in Beast: for the server's Beast files only.

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <memory>
#include <string>

#include "server/state.h"

namespace server {

namespace beast = boost::beast;
namespace http = beast::http;

using plainStream = beast::basic_stream<tcp, executor>;
using tlsStream = beast::ssl_stream<plainStream>;
// The certificates a TLS connection was made with; held for as long as the connection lives,
// so that a reload never frees them under it.
using tlsHold = std::shared_ptr<asio::ssl::context>;

// The bytes of a connection's first request as the shared listener received them: its whole
// head (or as much as showed it must be refused), with whatever followed it.
struct requestHead {
  beast::flat_buffer buffer;
};

// Visitors' traffic: the public side goes on from the head it was given.
void servePublicRequest(serverState& st, plainStream&& stream, requestHead&& head);
void servePublicRequest(serverState& st, tlsStream&& stream, tlsHold tls, requestHead&& head);

// An upgrade at /connect: checked and, when accepted, answered with the tunnel's 101.
void serveTunnelUpgrade(serverState& st, plainStream&& stream,
                        http::request<http::empty_body>&& request, std::string peer);
void serveTunnelUpgrade(serverState& st, tlsStream&& stream, tlsHold tls,
                        http::request<http::empty_body>&& request, std::string peer);

}  // namespace server
