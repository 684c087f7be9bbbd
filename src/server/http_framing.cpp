/*
 * Decides where a request's head ends, whether its body length is in doubt, and which host and
 * target it names. headFinder::look takes the growing input until it yields an offset and a size,
 * or a refusal. The parsed head is for routeRequest, which runs framingFault and validHost before
 * it returns a route. headFinder keeps its position and line state between calls, so it needs a
 * reset before it looks at another request.
 */
#include "server/http_framing.h"

#include <charconv>

#include "server/cidr.h"
#include "text/strings.h"

namespace server {

namespace {

// Room for the method and version around a target of the longest length.
constexpr std::size_t maxRequestLine = maxTarget + 64;
// Compared with skip_, which counts bytes: 512 CRLF pairs make 1024 and pass, the 513th makes 1026
// and is refused.
constexpr std::size_t maxEmptyLines = 1024;

std::unexpected<requestRefusal> refuse(int status, std::string text) {
  return std::unexpected(requestRefusal{status, std::move(text)});
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// RFC 3986 unreserved and sub-delims: what a reg-name may hold besides "%XX".
bool isRegNameChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c)) return true;
  return std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool validPort(std::string_view p) {
  // Five digits fit in an unsigned, so overflow cannot occur below. from_chars takes no minus sign
  // here, and the end check catches trailing characters, as in "80:80".
  if (p.empty() || p.size() > 5) return false;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
  return ec == std::errc() && end == p.data() + p.size() && value <= 65535;
}

// Content-Length and Transfer-Encoding as RFC 9112 6.1 and 6.3 rule them, refusing rather than
// guessing wherever two readings are possible.
std::optional<requestRefusal> framingFault(const parsedHead& h) {
  // Repeated fields are gathered in their order of arrival, on which the test of the last coding
  // depends.
  std::vector<std::string_view> lengths, codings;
  for (const auto& [name, value] : h.fields) {
    if (text::equalFold(name, "Content-Length")) lengths.push_back(value);
    if (text::equalFold(name, "Transfer-Encoding")) codings.push_back(value);
  }
  if (lengths.size() > 1)
    return requestRefusal{400, "The request has several Content-Length fields."};
  if (lengths.size() == 1) {
    // "5, 5" fails on its comma, "+5" on its sign, and an empty value on the flag's starting
    // state.
    const auto v = text::trimSpace(lengths.front());
    bool digits = !v.empty();
    for (char c : v) digits &= isDigit(c);
    if (!digits) return requestRefusal{400, "The request's Content-Length is not a number."};
  }
  if (codings.empty()) return std::nullopt;
  if (h.version == 10)
    return requestRefusal{400, "An HTTP/1.0 request cannot have a Transfer-Encoding."};
  if (!lengths.empty()) {
    // RFC 9112 6.3 lets the server reject this rather than let Transfer-Encoding win; both
    // lengths are a sign of smuggling, so this server does.
    return requestRefusal{400, "The request has both Content-Length and Transfer-Encoding."};
  }
  const auto list = text::listElements(codings);
  // The emptiness test must come first, since back() on an empty vector is undefined. "gzip" and
  // "chunked, gzip" are both refused here: without a final chunked the end of the body cannot be
  // told.
  if (list.empty() || !text::equalFold(list.back(), "chunked"))
    return requestRefusal{400, "The request's last transfer coding is not chunked."};
  // The last coding is chunked by now, so what precedes it is either a second chunked (400) or
  // some other coding, such as gzip (501).
  if (list.size() > 1) {
    for (std::size_t i = 0; i + 1 < list.size(); ++i)
      if (text::equalFold(list[i], "chunked"))
        return requestRefusal{400, "The request is chunked twice."};
    return requestRefusal{501, "This server accepts no transfer coding but chunked."};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::expected<headFinder::found, requestRefusal>> headFinder::look(
    std::string_view b) {
  // Resumes where the last call stopped. b[i - 1] may be a byte from an earlier call, so a CR and
  // LF that arrive apart still pair up; this needs a view with the same start as before.
  for (std::size_t i = scanned_; i < b.size(); ++i) {
    const char c = b[i];
    const char prev = i > 0 ? b[i - 1] : '\0';
    if (c == '\0') return refuse(400, "The request holds a NUL byte.");
    if (prev == '\r' && c != '\n') return refuse(400, "The request has a CR without LF.");
    if (c == '\n') {
      if (prev != '\r') return refuse(400, "The request has a line feed without CR.");
      if (!inRequestLine_ && !pastRequestLine_) {
        skip_ = lineStart_ = i + 1;  // an empty line before the request line
        if (skip_ > maxEmptyLines) return refuse(400, "The request starts with empty lines only.");
      } else if (inRequestLine_) {
        inRequestLine_ = false;
        pastRequestLine_ = true;
        requestLineEnd_ = lineStart_ = i + 1;
        if (requestLineEnd_ - skip_ > maxRequestLine)
          return refuse(414, "The request target is longer than this server accepts.");
      } else if (lineStart_ + 1 == i) {
        // This line is its CR alone, so the head is complete. For "GET / HTTP/1.1\r\nHost:
        // a\r\n\r\n" i is 26 here and the head's size 27.
        if (i + 1 - requestLineEnd_ > maxFields)
          return refuse(431, "The request's header is too large.");
        scanned_ = i + 1;
        return found{skip_, i + 1 - skip_};
      } else {
        lineStart_ = i + 1;
      }
      continue;
    }
    // A CR must not start a request line, or the empty lines before one would count as it. The
    // byte after it, perhaps in a later call, shows whether the CR was valid.
    if (c == '\r') continue;
    if (!inRequestLine_ && !pastRequestLine_) {
      inRequestLine_ = true;
    } else if (pastRequestLine_ && i == lineStart_ && (c == ' ' || c == '\t')) {
      // obs-fold, or white space before the first field: either may hide a field from one
      // reader and not another (RFC 9112 2.2, 5.2).
      return refuse(400, "The request has a header line that starts with white space.");
    }
  }
  scanned_ = b.size();
  // The limits must hold for unfinished lines too, or input without a line end could grow the
  // buffer without bound.
  if (!pastRequestLine_ && b.size() - skip_ > maxRequestLine)
    return refuse(414, "The request target is longer than this server accepts.");
  if (pastRequestLine_ && b.size() - requestLineEnd_ > maxFields)
    return refuse(431, "The request's header is too large.");
  return std::nullopt;
}

bool otherHttpVersion(std::string_view head) {
  const auto line = head.substr(0, head.find("\r\n"));
  // The line must end in a space and the eight bytes of a version. "GET /HTTP/2.0" has a slash
  // where the space belongs, so it is not taken for HTTP.
  if (line.size() < 9 || line[line.size() - 9] != ' ') return false;
  const auto v = line.substr(line.size() - 8);
  return v.starts_with("HTTP/") && isDigit(v[5]) && v[6] == '.' && isDigit(v[7]) &&
         v != "HTTP/1.0" && v != "HTTP/1.1";
}

bool validHost(std::string_view s) {
  std::string_view host = s, port;
  bool hasPort = false;
  if (s.starts_with('[')) {
    const auto close = s.find(']');
    if (close == std::string_view::npos) return false;
    auto inner = s.substr(1, close - 1);
    if (inner.find('.') != std::string_view::npos && inner.find(':') == std::string_view::npos)
      return false;
    auto a = parseIp(inner);
    if (!a) return false;
    const auto rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      hasPort = true;
      port = rest.substr(1);
    }
  } else {
    // The split is at the first colon, so a second one ends up in the port and validPort refuses
    // it.
    const auto colon = s.find(':');
    if (colon != std::string_view::npos) {
      hasPort = true;
      host = s.substr(0, colon);
      port = s.substr(colon + 1);
    }
    if (host.empty()) return false;
    for (std::size_t i = 0; i < host.size(); ++i) {
      if (host[i] == '%') {
        // The bounds test guards the two reads after it: in "x%4" i is 1 and i + 2 equals the
        // size, 3.
        if (i + 2 >= host.size() || !isHex(host[i + 1]) || !isHex(host[i + 2])) return false;
        i += 2;
      } else if (!isRegNameChar(host[i])) {
        return false;
      }
    }
  }
  return !hasPort || validPort(port);
}

std::expected<requestRoute, requestRefusal> routeRequest(const parsedHead& h) {
  if (h.version != 10 && h.version != 11)
    return refuse(505, "This server speaks HTTP/1.1 and HTTP/1.0 only.");
  if (auto fault = framingFault(h)) return std::unexpected(std::move(*fault));
  if (h.target.size() > maxTarget)
    return refuse(414, "The request target is longer than this server accepts.");
  std::vector<std::string_view> hosts;
  for (const auto& [name, value] : h.fields)
    if (text::equalFold(name, "Host")) hosts.push_back(value);
  if (hosts.size() > 1) return refuse(400, "The request has several Host fields.");
  // The field must be valid even when an absolute-form target is about to override it.
  if (hosts.size() == 1 && !validHost(hosts.front()))
    return refuse(400, "The request's Host is not a valid host name.");

  requestRoute route;
  auto target = h.target;
  const bool http = target.size() > 7 && text::equalFold(target.substr(0, 7), "http://");
  const bool https = target.size() > 8 && text::equalFold(target.substr(0, 8), "https://");
  if (http || https) {
    target.remove_prefix(http ? 7 : 8);
    const auto end = target.find_first_of("/?#");
    const auto authority = target.substr(0, end);
    if (authority.find('@') != std::string_view::npos)
      return refuse(400, "The request target holds a user name.");
    if (!validHost(authority)) return refuse(400, "The request target's host is not valid.");
    route.host = authority;
    const auto rest = end == std::string_view::npos ? std::string_view() : target.substr(end);
    if (rest.starts_with('#')) return refuse(400, "The request target holds a fragment.");
    route.target = rest.starts_with('/') ? std::string(rest) : "/" + std::string(rest);
  } else if (target.starts_with('/') || (target == "*" && h.method == "OPTIONS")) {
    route.target = target;
  } else {
    return refuse(400, "The request target is neither a path nor an absolute URI.");
  }
  // HTTP/1.1 needs a Host even when the target names one (RFC 9112 3.2).
  if (hosts.empty() && (h.version == 11 || route.host.empty()))
    return refuse(400, "The request needs exactly one Host header.");
  // The host is empty here just for a target that names none, as validHost refuses an empty
  // authority. The check above has then made sure that hosts holds a value.
  if (route.host.empty()) route.host = hosts.front();
  return route;
}

}  // namespace server
