#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace server {

// Whether s is one DNS label: 1 to 63 letters, digits and "-", not starting or ending in "-".
bool validLabel(std::string_view s);

// The subdomain a public request is for: the first label of host (port and a trailing "."
// removed, compared without case) when host lies under domain, in lower case. nullopt when
// host is the domain itself, lies outside it, or its first label is not a valid label.
std::optional<std::string> subdomainOf(std::string_view host, std::string_view domain);

// The token and subdomain of a tunnel client's upgrade target ".../connect?token=T&subdomain=S",
// query-decoded ("+" is a space). nullopt when the path does not end in "/connect".
struct connectRequest {
  std::string token;
  std::string subdomain;
};
std::optional<connectRequest> parseConnectTarget(std::string_view target);

// On the port both sides share: whether a request is for the tunnel side. A request for a
// subdomain is always visitors' traffic; a /connect target for any other host is a tunnel
// upgrade.
bool isTunnelRequest(std::string_view host, std::string_view target, std::string_view domain);

}  // namespace server
