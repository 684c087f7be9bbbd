#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace net {

// One GET of url on a client made for this call alone: redirects followed, the library's own
// proxy (from the environment) and TLS settings, no request header of ours, and limit
// covering the whole exchange. Returns nullopt when no final response head arrived (no
// connection, TLS failure, time out before the head, a failed redirect). Otherwise, whatever
// the status, the start of the body: until it ends or maxBytes are in; a read error or the
// limit during the body only ends the reading.
std::optional<std::string> httpGetPrefix(const std::string& url, std::size_t maxBytes,
                                         std::chrono::milliseconds limit);

}  // namespace net
