/*
 * Runs openssl through the shell to make a throw-away authority and server certificates signed by
 * it. The constructor creates the directory, the authority and two certificates, then sets ok.
 * Later certificates are signed with the same authority's files, so they are refused while ok is
 * false.
 */
#include "peers/test_certs.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace testing_support {

namespace {

bool sh(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

bool serverCert(const std::string& dir, const std::string& name, const std::string& altNames,
                const std::string& days = "2") {
  // The temporary stream closes at the end of this statement, so openssl reads a complete file.
  std::ofstream(dir + "/" + name + ".ext") << "subjectAltName=" << altNames << "\n";
  // The quote opened here is closed after each file's suffix: /tmp/x and wrong give
  // '/tmp/x/wrong.key'. In -subj the name stands unquoted, so it must be one plain shell word.
  std::string d = "'" + dir + "/";
  return sh("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" +
            name + " -keyout " + d + name + ".key' -out " + d + name + ".csr'") &&
         sh("openssl x509 -req -days " + days + " -in " + d + name + ".csr' -CA " + d +
            "ca.pem' -CAkey " + d + "ca.key' -CAcreateserial -extfile " + d + name + ".ext' -out " +
            d + name + ".pem'");
}

}  // namespace

testCertificates::testCertificates() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "pelorin-certs-XXXXXX").string();
  // On failure dir stays empty, which tells the destructor there is nothing to remove.
  if (!::mkdtemp(tmpl.data())) return;
  dir = tmpl;
  caFile = dir + "/ca.pem";
  certFile = dir + "/localhost.pem";
  keyFile = dir + "/localhost.key";
  wrongCertFile = dir + "/wrong.pem";
  wrongKeyFile = dir + "/wrong.key";
  ok = sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
          "-subj /CN=pelorin-test-ca -keyout '" +
          dir + "/ca.key' -out '" + caFile + "'") &&
       serverCert(dir, "localhost", "DNS:localhost,IP:127.0.0.1") &&
       serverCert(dir, "wrong", "DNS:wrong.test");
}

bool testCertificates::makeExpired(std::string& certOut, std::string& keyOut) const {
  if (!ok) return false;
  certOut = dir + "/expired.pem";
  keyOut = dir + "/expired.key";
  // Valid from now until a day ago: expired whichever date is checked first.
  return serverCert(dir, "expired", "DNS:localhost,IP:127.0.0.1", "-1");
}

bool testCertificates::make(const std::string& name, const std::string& altNames,
                            std::string& certOut, std::string& keyOut) const {
  if (!ok) return false;
  // The name is also the file stem, so repeating one overwrites its earlier files.
  certOut = dir + "/" + name + ".pem";
  keyOut = dir + "/" + name + ".key";
  return serverCert(dir, name, altNames);
}

testCertificates::~testCertificates() {
  if (dir.empty()) return;
  // With an error_code, a failed removal does not throw out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace testing_support
