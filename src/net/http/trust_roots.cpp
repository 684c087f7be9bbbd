/*
 * Fills the root certificate paths through a given lookup or the process environment, where an
 * unset variable reads as empty.
 */
#include "net/http/trust_roots.h"

#include <cstdlib>

namespace net {

trustRoots trustRoots::from(const std::function<std::string(const char*)>& env) {
  return {env("SSL_CERT_FILE"), env("SSL_CERT_DIR")};
}

trustRoots trustRoots::fromEnvironment() {
  return from([](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
  });
}

}  // namespace net
