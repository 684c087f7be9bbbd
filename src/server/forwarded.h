#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/cidr.h"

namespace server {

// Who sent a public request, as far as the server can trust what it was told.
struct requestOrigin {
  std::optional<ipAddress> visitor;  // nullopt only when the peer's own address is unknown
  std::string visitorText;           // the address as the access log shows it
  std::string forwardedFor;          // the X-Forwarded-For the app is given
  std::string scheme;                // "http" or "https"
};

// The origin of a request from peer (its address as text).
//
// From a peer inside trusted (a reverse proxy of the operator's), the visitor is the right-most
// X-Forwarded-For entry that is not itself a trusted proxy, and the scheme comes from
// X-Forwarded-Proto; the app is given the X-Forwarded-For entries up to and including that
// visitor. From any other peer the visitor is the peer, the app is given the X-Forwarded-For
// received with the peer appended (it is only a claim), and X-Forwarded-Proto is believed
// only from a loopback peer (a local TLS terminator). overTls: the connection is this server's
// own TLS, so the scheme is "https" unless a trusted proxy says otherwise.
//
// forwardedFor and forwardedProto are every value of those fields, in order.
requestOrigin originOf(std::string_view peer, const std::vector<std::string_view>& forwardedFor,
                       const std::vector<std::string_view>& forwardedProto,
                       const std::vector<cidrBlock>& trusted, bool overTls = false);

}  // namespace server
