#pragma once

#include <string>

// Eight lowercase hexadecimal characters derived from the public address, the host name and
// the secret. Never fails; blocks for at most about three seconds.
std::string deterministicSubdomain(const std::string& secret);
