#include "server/routing.h"

namespace server {

namespace {

char lowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lowerASCII(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Query-component decoding; a "%" not followed by two hex digits stays as it is.
std::string queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
               hexValue(s[i + 2]) >= 0) {
      // "%C3" gives 12 * 16 + 3 = 195, one byte; the result is not checked to be UTF-8.
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

bool validLabel(std::string_view s) {
  if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
  for (char c : s) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> subdomainOf(std::string_view host, std::string_view domain) {
  // Strip the port: after "]" for a bracketed IPv6 literal, else after the only ":".
  if (host.starts_with('[')) return std::nullopt;  // an address literal is never under a domain
  if (auto colon = host.find(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  if (host.ends_with('.')) host.remove_suffix(1);
  // At least one character and a dot must stand before domain; this also keeps the index below in
  // range.
  if (host.size() <= domain.size() + 1) return std::nullopt;
  std::string_view suffix = host.substr(host.size() - domain.size());
  // With the domain "example.com", "demoexample.com" has the right ending but an "o" before it, so
  // it is refused.
  if (host[host.size() - domain.size() - 1] != '.') return std::nullopt;
  // Only the host is folded, so domain must be given in lower case.
  for (std::size_t i = 0; i < suffix.size(); ++i)
    if (lowerASCII(suffix[i]) != domain[i]) return std::nullopt;
  std::string_view label = host.substr(0, host.find('.'));
  if (!validLabel(label)) return std::nullopt;
  std::string out(label);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

std::optional<connectRequest> parseConnectTarget(std::string_view target) {
  auto q = target.find('?');
  std::string_view path = target.substr(0, q);
  if (path != "/connect" && !path.ends_with("/connect")) return std::nullopt;
  connectRequest r;
  std::string_view query = q == std::string_view::npos ? "" : target.substr(q + 1);
  bool haveToken = false, haveSub = false;
  while (!query.empty()) {
    // Split before decoding, so an escaped "%26" stays part of its value instead of ending the
    // pair.
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? "" : query.substr(amp + 1);
    auto eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    // The first occurrence counts, as the client sends each once.
    if (key == "token" && !haveToken) {
      r.token = queryUnescape(value);
      haveToken = true;
    } else if (key == "subdomain" && !haveSub) {
      r.subdomain = queryUnescape(value);
      haveSub = true;
    }
  }
  // A missing key leaves its string empty, the same as "subdomain=" does.
  return r;
}

bool isTunnelRequest(std::string_view host, std::string_view target, std::string_view domain) {
  return !subdomainOf(host, domain) && parseConnectTarget(target).has_value();
}

}  // namespace server
