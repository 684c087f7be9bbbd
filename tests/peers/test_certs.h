#pragma once

#include <string>

namespace testing_support {

// A throw-away certificate authority and two server certificates it signed, written as PEM
// files into a fresh temporary directory (removed with the object). Made with the openssl
// command-line tool.
struct testCertificates {
  std::string dir;
  std::string caFile;                       // hand to the client through SSL_CERT_FILE
  std::string certFile, keyFile;            // for localhost and 127.0.0.1
  std::string wrongCertFile, wrongKeyFile;  // for wrong.test only
  bool ok = false;                          // false when the openssl tool failed

  testCertificates();
  // A certificate for localhost and 127.0.0.1, signed by the same authority, that has
  // expired; written beside the others. False when the openssl tool failed.
  bool makeExpired(std::string& certFile, std::string& keyFile) const;
  // Another certificate of the same authority, named name, for altNames ("DNS:a.test,IP:...").
  // Each has its own serial number. False when the openssl tool failed.
  bool make(const std::string& name, const std::string& altNames, std::string& certFile,
            std::string& keyFile) const;
  ~testCertificates();
  testCertificates(const testCertificates&) = delete;
  testCertificates& operator=(const testCertificates&) = delete;
};

}  // namespace testing_support
