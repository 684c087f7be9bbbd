#pragma once

// The server's certificates for one listener, as an OpenSSL context that SIGHUP can replace
// while connections made with the old one go on.

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace server {

struct certificateFiles {
  std::string cert, key;  // PEM: the chain, then its private key
};

class tlsCredentials {
 public:
  // Reads every pair; the first also answers names that no certificate holds. what names the
  // setting in errors and log lines ("-public-tls-cert").
  static Result<std::unique_ptr<tlsCredentials>> load(std::vector<certificateFiles> files,
                                                      std::string what);

  // The context for a new connection. A connection keeps it (and the contexts it may switch
  // to by the visitor's name) alive for as long as it holds the pointer.
  std::shared_ptr<boost::asio::ssl::context> current() const;

  // Reads the files again. On failure the old certificates stay and the error says why.
  Result<void> reload();

  // "tunnel.example.com, *.tunnel.example.com until 2027-03-01" for each certificate.
  std::string summary() const;
  const std::string& what() const { return what_; }

  struct generation;

 private:
  tlsCredentials(std::vector<certificateFiles> files, std::string what)
      : files_(std::move(files)), what_(std::move(what)) {}

  const std::vector<certificateFiles> files_;
  const std::string what_;
  mutable base::mutex mu_;
  std::string summary_ GUARDED_BY(mu_);
  std::shared_ptr<generation> current_ GUARDED_BY(mu_);
};

}  // namespace server
