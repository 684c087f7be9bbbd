#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/url.h"

namespace net {

// Reads one environment variable; "" when unset.
using envLookup = std::function<std::string(const char*)>;
envLookup processEnv();

// The proxy the environment names for a connection to hostname:port, or nullopt for a
// direct one. HTTP_PROXY/http_proxy serve plain connections, HTTPS_PROXY/https_proxy TLS
// ones, NO_PROXY/no_proxy name exceptions; localhost and loopback addresses are always
// reached directly. A proxy given without a scheme is an http one.
Result<std::optional<url>> proxyFor(bool tls, std::string_view hostname, std::string_view port,
                                    const envLookup& env);

// True when a NO_PROXY list ("*", hosts, ".domains", host:port, IPs, CIDR ranges) covers
// hostname:port.
bool noProxyCovers(std::string_view list, std::string_view hostname, std::string_view port);

}  // namespace net
