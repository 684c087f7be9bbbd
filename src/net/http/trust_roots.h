#pragma once

#include <functional>
#include <string>

namespace net {

// Where TLS clients take their trusted root certificates from, as OpenSSL itself decides:
// SSL_CERT_FILE names a bundle in place of the system's, SSL_CERT_DIR a directory of hashed
// certificates in place of the system's; either left unset (or empty) keeps the system's.
// The tunnel's TLS, the forwarding client and the address lookup all trust the same roots.
struct trustRoots {
  std::string caFile;  // empty: the system's bundle
  std::string caDir;   // empty: the system's directory

  static trustRoots fromEnvironment();
  static trustRoots from(const std::function<std::string(const char*)>& env);
};

}  // namespace net
