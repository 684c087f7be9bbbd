#pragma once

// A visitor over HTTPS for the server's tests: OpenSSL on a loopback socket, the server's
// certificate checked against the test authority, every wait bounded.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "server/server_harness.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace server_tests {

// The serial number of the certificate in a PEM file, in hex as tlsVisitor::serial has it.
std::string certificateSerial(const std::string& pemFile);

class tlsVisitor {
 public:
  // sni: the name sent in the handshake and checked in the certificate, "" for none (the
  // certificate is then checked for 127.0.0.1). ciphers: TLS 1.2 suites to offer, alone;
  // "" for the library's choice of versions and suites.
  tlsVisitor(int port, std::string sni, const std::string& caFile, const std::string& ciphers = "");
  ~tlsVisitor();
  tlsVisitor(const tlsVisitor&) = delete;
  tlsVisitor& operator=(const tlsVisitor&) = delete;

  bool connected() const { return ssl_ != nullptr; }
  const std::string& error() const { return error_; }
  // The server certificate's serial number, in hex.
  const std::string& serial() const { return serial_; }
  // Whether the answer has begun to come; what came is kept for read().
  bool answerBegun(std::chrono::milliseconds timeout = 10s);

  bool send(std::string_view bytes);
  // The next answer; nullopt on timeout or when the connection ends first.
  std::optional<httpAnswer> read(std::chrono::milliseconds timeout = 10s, bool head = false);

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);  // one more piece into pending_
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string error_, serial_, pending_;
};

}  // namespace server_tests
