#include "net/proxy.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include <cstdlib>

#include "text/quote.h"
#include "text/strings.h"

namespace net {

namespace ip = boost::asio::ip;

envLookup processEnv() {
  return [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  return out;
}

std::optional<ip::address> ipLiteral(std::string_view host) {
  boost::system::error_code ec;
  auto a = ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return a;
}

bool alwaysDirect(std::string_view hostname) {
  if (text::equalFold(hostname, "localhost")) return true;
  auto a = ipLiteral(hostname);
  return a && a->is_loopback();
}

bool coveredByEntry(std::string_view entry, const std::string& host, std::string_view port) {
  if (entry == "*") return true;
  // A CIDR range or a single address.
  if (entry.find('/') != std::string_view::npos) {
    auto a = ipLiteral(host);
    if (!a) return false;
    boost::system::error_code ec;
    if (a->is_v4()) {
      auto net = ip::make_network_v4(std::string(entry), ec);
      return !ec &&
             ip::make_network_v4(a->to_v4(), net.prefix_length()).canonical() == net.canonical();
    }
    auto net = ip::make_network_v6(std::string(entry), ec);
    return !ec &&
           ip::make_network_v6(a->to_v6(), net.prefix_length()).canonical() == net.canonical();
  }
  std::string entryHost(entry);
  std::string entryPort;
  if (auto a = ipLiteral(entryHost)) return ipLiteral(host) == a;
  if (entryHost.starts_with('[')) {
    auto close = entryHost.find(']');
    if (close == std::string::npos) return false;
    if (close + 1 < entryHost.size() && entryHost[close + 1] == ':')
      entryPort = entryHost.substr(close + 2);
    entryHost = entryHost.substr(1, close - 1);
    return ipLiteral(host) == ipLiteral(entryHost) && (entryPort.empty() || entryPort == port);
  }
  if (auto colon = entryHost.rfind(':'); colon != std::string::npos) {
    entryPort = entryHost.substr(colon + 1);
    entryHost.resize(colon);
  }
  if (!entryPort.empty() && entryPort != port) return false;
  if (auto a = ipLiteral(entryHost)) return ipLiteral(host) == a;
  if (entryHost.starts_with("*.")) entryHost.erase(0, 1);
  // "example.com" covers the domain and its subdomains, ".example.com" only subdomains.
  bool withDomain = !entryHost.starts_with('.');
  if (withDomain) entryHost.insert(0, ".");
  return host.ends_with(entryHost) || (withDomain && host == entryHost.substr(1));
}

std::string firstSet(const envLookup& env, const char* upper, const char* lowerName) {
  std::string v = env(upper);
  return v.empty() ? env(lowerName) : v;
}

}  // namespace

bool noProxyCovers(std::string_view list, std::string_view hostname, std::string_view port) {
  std::string host = lower(hostname);
  std::size_t start = 0;
  while (start <= list.size()) {
    auto comma = list.find(',', start);
    auto entry = text::trimSpace(list.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!entry.empty() && coveredByEntry(lower(entry), host, port)) return true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

Result<std::optional<url>> proxyFor(bool tls, std::string_view hostname, std::string_view port,
                                    const envLookup& env) {
  if (alwaysDirect(hostname)) return std::nullopt;
  std::string raw =
      tls ? firstSet(env, "HTTPS_PROXY", "https_proxy") : firstSet(env, "HTTP_PROXY", "http_proxy");
  if (raw.empty()) return std::nullopt;
  if (noProxyCovers(firstSet(env, "NO_PROXY", "no_proxy"), hostname, port)) return std::nullopt;
  auto u = parseURL(raw);
  if (!u || u->scheme.empty() || u->host.empty()) {
    // "proxy:3128" and "127.0.0.1:3128" name an http proxy without a scheme.
    if (auto withScheme = parseURL("http://" + raw); withScheme && !withScheme->host.empty()) {
      return std::optional<url>(std::move(*withScheme));
    }
    if (!u) return fail("invalid proxy address: " + u.error().text);
    return fail("invalid proxy address " + text::quote(u->redacted()));
  }
  return std::optional<url>(std::move(*u));
}

}  // namespace net
