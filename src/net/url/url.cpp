#include "net/url/url.h"

#include <algorithm>
#include <array>

#include "text/quote.h"

namespace net {

namespace {

enum class part { path, pathSegment, host, zone, userPassword, queryComponent, fragment };

constexpr char upperHex[] = "0123456789ABCDEF";

constexpr bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The sub-delimiters of RFC 3986.
constexpr bool isSubDelim(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether byte c must be %-escaped in the given part of a URL.
constexpr bool shouldEscape(char c, part p) {
  if (isAlnum(c)) return false;
  if (p == part::host || p == part::zone) {
    if (isSubDelim(c)) return false;
    switch (c) {
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (p) {
        case part::path:
          return c == '?';
        case part::pathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case part::userPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case part::queryComponent:
          return true;
        case part::fragment:
          return false;
        default:
          break;
      }
  }
  if (p == part::fragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
    }
  }
  return true;
}

std::string escape(std::string_view s, part p) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == ' ' && p == part::queryComponent) {
      out += '+';
    } else if (shouldEscape(c, p)) {
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += upperHex[b >> 4];
      out += upperHex[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

Result<std::string> unescape(std::string_view s, part p) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) {
        return fail("invalid URL escape " +
                    text::quote(s.substr(i, std::min<std::size_t>(3, s.size() - i))));
      }
      // In a host, only an IPv6 zone may hold escapes, and only %25 or non-ASCII ones.
      if (p == part::host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return fail("invalid URL escape " + text::quote(s.substr(i, 3)));
      }
      out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      i += 2;
    } else if (c == '+' && p == part::queryComponent) {
      out += ' ';
    } else {
      if ((p == part::host || p == part::zone) && static_cast<unsigned char>(c) < 0x80 &&
          shouldEscape(c, p)) {
        return fail("invalid character " + text::quote(std::string_view(&c, 1)) + " in host name");
      }
      out += c;
    }
  }
  return out;
}

// Whether s is a valid escaped spelling for the part: no byte that must be escaped appears bare.
bool validEncoded(std::string_view s, part p) {
  for (char c : s) {
    if (isSubDelim(c)) continue;
    switch (c) {
      case ':':
      case '@':
      case '[':
      case ']':
        continue;
      case '%':
        continue;  // checked by unescape
      default:
        if (shouldEscape(c, p)) return false;
    }
  }
  return true;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isAlnum(c) || isSubDelim(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// The brackets and port of a host as typed, with the failures parseHost reports.
Result<void> checkBracketsAndPort(std::string_view host) {
  std::string_view colonPort;
  if (host.starts_with('[')) {
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    colonPort = host.substr(close + 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    colonPort = host.substr(colon);
  }
  if (!validOptionalPort(colonPort)) {
    return fail("invalid port " + text::quote(colonPort) + " after host");
  }
  return {};
}

Result<std::string> parseHost(std::string_view host) {
  if (auto ok = checkBracketsAndPort(host); !ok) return std::unexpected(ok.error());
  if (host.starts_with('[')) {
    auto close = host.rfind(']');
    // An IPv6 zone ("%25eth0") may hold escapes of its own.
    auto zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = unescape(host.substr(0, zone), part::host);
      if (!h1) return h1;
      auto h2 = unescape(host.substr(zone, close - zone), part::zone);
      if (!h2) return h2;
      auto h3 = unescape(host.substr(close), part::host);
      if (!h3) return h3;
      return *h1 + *h2 + *h3;
    }
  }
  return unescape(host, part::host);
}

Result<void> parseAuthority(std::string_view authority, url& u) {
  auto at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return std::unexpected(host.error());
  u.host = std::move(*host);
  if (at == std::string_view::npos) return {};

  auto userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return fail("net/url: invalid userinfo");
  userInfo info;
  auto colon = userinfo.find(':');
  auto name = unescape(userinfo.substr(0, colon), part::userPassword);
  if (!name) return std::unexpected(name.error());
  info.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto password = unescape(userinfo.substr(colon + 1), part::userPassword);
    if (!password) return std::unexpected(password.error());
    info.password = std::move(*password);
  }
  u.user = std::move(info);
  return {};
}

// Splits off the scheme, "" when the text has none.
Result<std::pair<std::string_view, std::string_view>> splitScheme(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::pair{std::string_view{}, raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      return std::pair{raw.substr(0, i), raw.substr(i + 1)};
    }
    return std::pair{std::string_view{}, raw};
  }
  return std::pair{std::string_view{}, raw};
}

Result<url> parseWithoutFragment(std::string_view raw) {
  if (std::any_of(raw.begin(), raw.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
    return fail("net/url: invalid control character in URL");
  }
  url u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  auto split = splitScheme(raw);
  if (!split) return std::unexpected(split.error());
  auto [scheme, rest] = *split;
  u.scheme.assign(scheme);
  std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; });

  if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      u.opaque.assign(rest);
      return u;
    }
    // "a:b" would read as a scheme; refuse a colon in the first segment of a relative path.
    auto segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return fail("first path segment in URL cannot contain colon");
    }
  }

  if (rest.starts_with("//") && !rest.starts_with("///")) {
    auto authority = rest.substr(2);
    auto slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view{} : authority.substr(slash);
    auto ok = parseAuthority(authority.substr(0, slash), u);
    if (!ok) return std::unexpected(ok.error());
  } else if (rest.starts_with("//") && !u.scheme.empty()) {
    rest = rest.substr(2);  // "file:///x": empty authority
  }

  auto path = unescape(rest, part::path);
  if (!path) return std::unexpected(path.error());
  u.path = std::move(*path);
  if (escape(u.path, part::path) != rest) u.rawPath.assign(rest);
  return u;
}

// shouldEscape for one part, looked up per byte.
template <part p>
constexpr std::array<bool, 256> escapedIn = [] {
  std::array<bool, 256> t{};
  for (int b = 0; b < 256; ++b)
    t[static_cast<std::size_t>(b)] = shouldEscape(static_cast<char>(b), p);
  return t;
}();

template <part p>
bool needsEscape(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return escapedIn<p>[static_cast<unsigned char>(c)]; });
}

// Whether serialising u and parsing the text again gives u back unchanged, judged by the
// rules of both: the text is "scheme://host" + path + ("?" query), nothing in it is escaped
// or unescaped, and each piece is read back from where it was written.
bool survivesRoundTrip(const url& u) {
  if (u.scheme.empty() ||
      !std::all_of(u.scheme.begin(), u.scheme.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
    return false;
  }
  if (!u.opaque.empty() || u.user || !u.fragment.empty() || !u.rawFragment.empty()) return false;
  // A bare "?" reads back as forceQuery only when no query follows it.
  if (u.forceQuery || !u.rawPath.empty()) return false;
  if (u.host.empty() || needsEscape<part::host>(u.host)) return false;
  if (!u.path.empty() && u.path[0] != '/') return false;  // written with a "/" put before it
  if (needsEscape<part::path>(u.path)) return false;      // so no "%", "?" or "#" either
  if (std::any_of(u.rawQuery.begin(), u.rawQuery.end(), [](char c) {
        return c == '#' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
      })) {
    return false;
  }
  // With nothing to unescape, the host reads back as it is if its brackets and port pass.
  return bool(checkBracketsAndPort(u.host));
}

std::string userString(const userInfo& user, bool redact) {
  std::string s = escape(user.username, part::userPassword);
  if (user.password) {
    s += ':';
    s += redact ? std::string("***") : escape(*user.password, part::userPassword);
  }
  return s;
}

std::string serialise(const url& u, bool redact) {
  std::string s;
  if (!u.scheme.empty()) s += u.scheme + ":";
  if (!u.opaque.empty()) {
    s += u.opaque;
  } else {
    if (!u.scheme.empty() || !u.host.empty() || u.user) {
      if (!u.host.empty() || !u.path.empty() || u.user) s += "//";
      if (u.user) s += userString(*u.user, redact) + "@";
      if (!u.host.empty()) s += escape(u.host, part::host);
    }
    std::string path = u.escapedPath();
    if (!path.empty() && path[0] != '/' && !u.host.empty()) s += '/';
    if (s.empty()) {
      // A relative path whose first segment holds a colon would read as a scheme.
      auto segment = std::string_view(path).substr(0, path.find('/'));
      if (segment.find(':') != std::string_view::npos) s += "./";
    }
    s += path;
  }
  if (u.forceQuery || !u.rawQuery.empty()) {
    s += '?';
    s += u.rawQuery;
  }
  if (!u.fragment.empty()) {
    s += '#';
    s += u.escapedFragment();
  }
  return s;
}

}  // namespace

std::string url::hostname() const {
  std::string_view h = host;
  if (h.starts_with('[')) {
    auto close = h.find(']');
    return std::string(close == std::string_view::npos ? h.substr(1) : h.substr(1, close - 1));
  }
  auto colon = h.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) h = h.substr(0, colon);
  return std::string(h);
}

std::string url::port() const {
  std::string_view h = host;
  auto colon = h.rfind(':');
  if (colon == std::string_view::npos || !validOptionalPort(h.substr(colon))) return "";
  if (h.starts_with('[') && h.find(']') > colon) return "";
  return std::string(h.substr(colon + 1));
}

std::string url::escapedPath() const {
  if (!rawPath.empty() && validEncoded(rawPath, part::path)) {
    auto decoded = unescape(rawPath, part::path);
    if (decoded && *decoded == path) return rawPath;
  }
  if (path == "*") return "*";
  return escape(path, part::path);
}

std::string url::escapedFragment() const {
  if (!rawFragment.empty() && validEncoded(rawFragment, part::fragment)) {
    auto decoded = unescape(rawFragment, part::fragment);
    if (decoded && *decoded == fragment) return rawFragment;
  }
  return escape(fragment, part::fragment);
}

std::string url::string() const {
  return serialise(*this, false);
}

std::string url::redacted() const {
  return serialise(*this, true);
}

Result<url> parseURL(std::string_view raw) {
  auto hash = raw.find('#');
  auto u = parseWithoutFragment(raw.substr(0, hash));
  Result<std::string> fragment;
  if (u && hash != std::string_view::npos) {
    auto frag = raw.substr(hash + 1);
    fragment = unescape(frag, part::fragment);
    if (fragment) {
      u->fragment = std::move(*fragment);
      if (escape(u->fragment, part::fragment) != frag) u->rawFragment.assign(frag);
    }
  }
  if (!u || !fragment) {
    std::string reason = !u ? u.error().text : fragment.error().text;
    // Quote the URL as typed, but never with its password.
    std::string shown(raw);
    auto scheme = shown.find("://");
    if (scheme != std::string::npos) {
      auto authorityEnd = shown.find_first_of("/?#", scheme + 3);
      auto at = shown.rfind('@', authorityEnd);
      auto colon = at == std::string::npos ? std::string::npos : shown.find(':', scheme + 3);
      if (at != std::string::npos && at > scheme && colon != std::string::npos && colon < at) {
        shown.replace(colon + 1, at - colon - 1, "***");
      }
    }
    return fail("parse " + text::quote(shown) + ": " + reason);
  }
  return u;
}

Result<void> reparseURL(url& u) {
  if (survivesRoundTrip(u)) return {};
  auto back = parseURL(u.string());
  if (!back) return std::unexpected(back.error());
  u = std::move(*back);
  return {};
}

std::string queryEscape(std::string_view s) {
  return escape(s, part::queryComponent);
}

std::string escapePath(std::string_view s) {
  return escape(s, part::path);
}

}  // namespace net
