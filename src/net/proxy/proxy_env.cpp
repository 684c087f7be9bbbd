#include "net/proxy/proxy_env.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>

namespace net {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return out;
}

std::string envAny(const envLookup& env, const char* upper, const char* lowerName) {
  std::string v = env(upper);
  return v.empty() ? env(lowerName) : v;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// An IPv4 or IPv6 address as 16 bytes (IPv4 mapped into IPv6).
std::optional<std::array<unsigned char, 16>> parseIP(std::string_view s) {
  std::string text(s);
  std::array<unsigned char, 16> ip{};
  unsigned char v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) {
    ip[10] = ip[11] = 0xFF;
    std::copy(v4, v4 + 4, ip.begin() + 12);
    return ip;
  }
  if (inet_pton(AF_INET6, text.c_str(), ip.data()) == 1) return ip;
  return std::nullopt;
}

bool isV4(const std::array<unsigned char, 16>& ip) {
  return std::all_of(ip.begin(), ip.begin() + 10, [](unsigned char b) { return b == 0; }) &&
         ip[10] == 0xFF && ip[11] == 0xFF;
}

bool isLoopback(const std::array<unsigned char, 16>& ip) {
  if (isV4(ip)) return ip[12] == 127;
  return std::all_of(ip.begin(), ip.begin() + 15, [](unsigned char b) { return b == 0; }) &&
         ip[15] == 1;
}

bool samePrefix(const std::array<unsigned char, 16>& a, const std::array<unsigned char, 16>& b,
                int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    unsigned mask = bits >= 8 ? 0xFF : (0xFF << (8 - bits)) & 0xFF;
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

// Splits "host:port" or "[v6]:port"; the port is "" when there is none.
std::pair<std::string_view, std::string_view> splitHostPort(std::string_view s) {
  if (s.starts_with('[')) {
    auto close = s.find(']');
    if (close == std::string_view::npos) return {s, ""};
    auto rest = s.substr(close + 1);
    return {s.substr(1, close - 1), rest.starts_with(':') ? rest.substr(1) : ""};
  }
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos || s.find(':') != colon) return {s, ""};
  return {s.substr(0, colon), s.substr(colon + 1)};
}

}  // namespace

proxyEnv::proxyEnv(std::string httpProxy, std::string httpsProxy, std::string_view noProxy)
    : http_(std::move(httpProxy)), https_(std::move(httpsProxy)) {
  while (!noProxy.empty()) {
    auto comma = noProxy.find(',');
    std::string entry = lower(trim(noProxy.substr(0, comma)));
    noProxy = comma == std::string_view::npos ? std::string_view{} : noProxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") {
      noneProxied_ = true;
      continue;
    }
    exception e;
    if (auto slash = entry.find('/'); slash != std::string::npos) {
      if (!parseIP(entry.substr(0, slash))) continue;
      e.host = entry.substr(0, slash);
      e.isIP = true;
      e.prefixBits = std::atoi(entry.c_str() + slash + 1);
      if (isV4(*parseIP(e.host))) e.prefixBits += 96;
      exceptions_.push_back(std::move(e));
      continue;
    }
    auto [host, port] = splitHostPort(entry);
    e.port = port;
    if (parseIP(host)) {
      e.host = host;
      e.isIP = true;
      exceptions_.push_back(std::move(e));
      continue;
    }
    if (host.starts_with('*')) host.remove_prefix(1);
    if (host.empty()) continue;
    if (host.front() == '.') {
      e.host = host;
    } else {
      e.host.reserve(host.size() + 1);
      e.host.push_back('.');
      e.host.append(host);
      e.matchHost = true;
    }
    exceptions_.push_back(std::move(e));
  }
}

envLookup processEnv() {
  return [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
}

proxyEnv proxyEnv::from(const envLookup& env) {
  return proxyEnv(envAny(env, "HTTP_PROXY", "http_proxy"),
                  envAny(env, "HTTPS_PROXY", "https_proxy"), envAny(env, "NO_PROXY", "no_proxy"));
}

bool proxyEnv::useProxy(std::string_view hostname, std::string_view port) const {
  std::string host = lower(hostname);
  if (host == "localhost") return false;
  auto ip = parseIP(host);
  if (ip && isLoopback(*ip)) return false;
  if (noneProxied_) return false;
  for (const auto& e : exceptions_) {
    if (!e.port.empty() && e.port != port) continue;
    if (e.isIP) {
      if (!ip) continue;
      auto other = parseIP(e.host);
      if (e.prefixBits >= 0 ? samePrefix(*ip, *other, e.prefixBits) : *ip == *other) return false;
    } else if (host.ends_with(e.host) || (e.matchHost && host == e.host.substr(1))) {
      return false;
    }
  }
  return true;
}

std::string proxyEnv::proxyFor(std::string_view scheme, std::string_view hostname,
                               std::string_view port) const {
  const std::string& proxy = scheme == "https" ? https_ : http_;
  if (proxy.empty() || !useProxy(hostname, port)) return "";
  if (proxy.find("://") == std::string::npos) return "http://" + proxy;
  return proxy;
}

}  // namespace net
