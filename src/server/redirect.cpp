#include "server/redirect.h"

#include <cctype>
#include <charconv>

#include "server/routing.h"

namespace server {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The name of a "host[:port]" authority in lower case without a trailing ".", or "" when it is
// not one: DNS labels, an optional decimal port. An address literal in brackets counts as a
// host too (it is then under no domain).
std::string hostName(std::string_view authority) {
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return "";
    host = authority.substr(0, close + 1);
    port = authority.substr(close + 1);
    if (!port.empty() && !port.starts_with(':')) return "";
    if (!port.empty()) port.remove_prefix(1);
    for (char c : host.substr(1, host.size() - 2))
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return "";
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) return "";
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (!port.empty() && (ec != std::errc() || end != port.data() + port.size() || value > 65535))
    return "";
  if (host.starts_with('[')) return std::string(host);
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty()) return "";
  for (std::string_view rest = host; !rest.empty();) {
    auto dot = rest.find('.');
    if (!validLabel(rest.substr(0, dot))) return "";
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    if (dot != std::string_view::npos && rest.empty()) return "";
  }
  return lower(host);
}

}  // namespace

redirectAnswer redirectFor(std::string_view host, std::string_view target, std::string_view domain,
                           unsigned httpsPort) {
  redirectAnswer a;
  std::string_view path = target;
  if (constexpr std::string_view scheme = "http://";
      target.size() > scheme.size() && lower(target.substr(0, scheme.size())) == scheme) {
    // Absolute form: the target's authority is the host (RFC 9112, 3.2.2).
    std::string_view rest = target.substr(scheme.size());
    auto slash = rest.find_first_of("/?");
    host = rest.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  } else if (!target.starts_with('/')) {
    a.text = "This server only redirects to HTTPS: the request target must be a path.";
    return a;
  }
  const std::string name = hostName(host);
  if (name.empty()) {
    a.text = "The request needs a valid Host header.";
    return a;
  }
  if (name != domain && !(name.size() > domain.size() + 1 && name.ends_with(domain) &&
                          name[name.size() - domain.size() - 1] == '.')) {
    a.status = 404;
    a.text = "Nothing is served at " + name + ".";
    return a;
  }
  a.status = 301;
  a.location = "https://" + name;
  if (httpsPort != 443) a.location += ":" + std::to_string(httpsPort);
  if (!path.starts_with('/')) a.location += '/';
  a.location += path;
  return a;
}

}  // namespace server
