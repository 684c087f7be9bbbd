#pragma once

// The rules of HTTP/1.1 message framing and request targets (RFC 9112) that Beast's parser
// leaves to its caller: where a request's head ends and whether its body's length is beyond
// doubt, which host it is for, and its target in origin form. Anything in doubt is refused,
// and the connection is then closed: a request whose end is unclear must never let its bytes
// be read as the next one.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server {

inline constexpr std::size_t maxTarget = 16 * 1024;  // longer targets get 414
inline constexpr std::size_t maxFields = 32 * 1024;  // longer field sections get 431

struct requestRefusal {
  int status = 400;
  std::string text;
};

// Finds the end of one request's head in the bytes received so far, looking at each byte once
// however the bytes arrive. Refuses at once what cannot become a valid head: a bare LF or CR,
// a NUL, a folded field line (obs-fold), a request line or field section over the limits.
class headFinder {
 public:
  struct found {
    std::size_t skip = 0;  // empty lines before the request line, to drop
    std::size_t size = 0;  // the head after them, through its blank line
  };
  // bytes: everything received since the previous request's end, a longer view each call.
  // nullopt: more bytes needed.
  std::optional<std::expected<found, requestRefusal>> look(std::string_view bytes);
  void reset() { *this = headFinder(); }

 private:
  std::size_t scanned_ = 0;  // bytes looked at
  std::size_t skip_ = 0;
  bool inRequestLine_ = false, pastRequestLine_ = false;
  std::size_t lineStart_ = 0, requestLineEnd_ = 0;
};

// A request's head as the parser read it: field names as received.
struct parsedHead {
  std::string_view method, target;
  unsigned version = 11;  // 10 or 11 for HTTP/1.0 and HTTP/1.1
  std::vector<std::pair<std::string_view, std::string_view>> fields;
};

// Where a request goes: the host (with any port) it is for and its target in origin form.
struct requestRoute {
  std::string host;
  std::string target;
};

// Checks what decides the framing (Content-Length, Transfer-Encoding, version) and the
// target and Host: an absolute-form target ("http://a.example/p?q") gives the host and
// becomes "/p?q", the Host field then being ignored (RFC 9112 3.2.2).
std::expected<requestRoute, requestRefusal> routeRequest(const parsedHead& h);

// Whether the request line at the start of head ends in a well-formed "HTTP/d.d" other than
// 1.0 and 1.1 (505), as opposed to not being HTTP at all (400).
bool otherHttpVersion(std::string_view head);

// Whether s is a valid Host value: uri-host [ ":" port ] (RFC 9110 7.2, RFC 3986 3.2.2).
bool validHost(std::string_view s);

}  // namespace server
