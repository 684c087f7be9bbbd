#include "pelorin/subdomain.h"

#include <limits.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>

#include "net/http/http_get_prefix.h"
#include "text/strings.h"

namespace {

constexpr std::size_t maxAnswerBytes = 128;
constexpr std::chrono::milliseconds lookupLimit{3000};

// The host name as the system reports it; empty when it reports an error.
std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

std::string subdomainFrom(const std::string& address, const std::string& hostname,
                          const std::string& secret) {
  const std::string input = address + "-" + hostname + "-" + secret;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len < 4)
    return "00000000";  // not reached: SHA-256 is always available in OpenSSL
  constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 4; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

std::string publicIP(const std::string& lookupURL) {
  auto answer = net::httpGetPrefix(lookupURL, maxAnswerBytes, lookupLimit);
  if (!answer) return "unknown-ip";
  return std::string(text::trimSpace(*answer));
}

std::string deterministicSubdomain(const std::string& secret) {
  const std::string host = hostName();  // the host name first, then the address
  return subdomainFrom(publicIP(PELORIN_LOOKUP_URL), host, secret);
}
