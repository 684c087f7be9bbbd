#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace net {

// Reads one environment variable; "" when unset.
using envLookup = std::function<std::string(const char*)>;
envLookup processEnv();

// The proxy settings of the environment, read once: HTTP_PROXY or http_proxy for http,
// HTTPS_PROXY or https_proxy for https, NO_PROXY or no_proxy for the exceptions. Localhost
// and loopback addresses are always reached directly.
class proxyEnv {
 public:
  proxyEnv() = default;
  proxyEnv(std::string httpProxy, std::string httpsProxy, std::string_view noProxy);
  static proxyEnv fromEnvironment() { return from(processEnv()); }
  static proxyEnv from(const envLookup& env);

  // The proxy URL to use for scheme://hostname:port, or "" to connect directly. A proxy
  // given without a scheme gets "http://".
  std::string proxyFor(std::string_view scheme, std::string_view hostname,
                       std::string_view port) const;

 private:
  struct exception {
    std::string host;        // a domain, or an address for IP entries
    std::string port;        // "" matches every port
    bool matchHost = false;  // the domain itself matches, not only its subdomains
    bool isIP = false;
    int prefixBits = -1;  // CIDR entries
  };
  bool useProxy(std::string_view hostname, std::string_view port) const;

  std::string http_;
  std::string https_;
  bool noneProxied_ = false;  // NO_PROXY is "*"
  std::vector<exception> exceptions_;
};

}  // namespace net
