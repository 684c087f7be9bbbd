#pragma once

#include <string>

// Eight lowercase hexadecimal characters derived from the public address, the host name and
// the secret. Never fails; blocks for at most about three seconds.
std::string deterministicSubdomain(const std::string& secret);

// The first eight hexadecimal characters of SHA-256(address "-" hostname "-" secret).
std::string subdomainFrom(const std::string& address, const std::string& hostname,
                          const std::string& secret);

// The machine's public address as the lookup service at lookupURL tells it: the trimmed start
// (at most 128 bytes) of its answer, whatever the status, or "unknown-ip" when the request
// fails before an answer. At most three seconds.
std::string publicIP(const std::string& lookupURL);
