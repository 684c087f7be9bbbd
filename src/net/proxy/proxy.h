#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "net/proxy/proxy_env.h"
#include "net/url/url.h"

namespace net {

// The proxy the environment names for a connection to hostname:port, parsed, or nullopt for
// a direct one (rules of proxyEnv: loopback and localhost always direct).
Result<std::optional<url>> proxyFor(bool tls, std::string_view hostname, std::string_view port,
                                    const envLookup& env);

}  // namespace net
