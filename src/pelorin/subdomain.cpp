#include "pelorin/subdomain.h"

// Placeholder until the derivation lands.
std::string deterministicSubdomain(const std::string&) { return "00000000"; }
