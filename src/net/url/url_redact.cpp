#include <string>
#include <string_view>

#include "net/url/url.h"

namespace net {

namespace {

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Where the authority would begin: after "scheme://" or a leading "//"; otherwise at the
// start, so that a text typed without scheme and slashes is covered too.
std::size_t authorityStart(std::string_view s) {
  if (s.starts_with("//")) return 2;
  std::size_t i = 0;
  if (i < s.size() && isAlpha(s[i])) {
    while (i < s.size() && (isAlpha(s[i]) || (s[i] >= '0' && s[i] <= '9') || s[i] == '+' ||
                            s[i] == '-' || s[i] == '.'))
      ++i;
    if (s.substr(i).starts_with("://")) return i + 3;
  }
  return 0;
}

}  // namespace

std::string redactPassword(std::string_view text) {
  const std::size_t start = authorityStart(text);
  const std::size_t end = text.find_first_of("/?#", start);
  const std::string_view authority = text.substr(start, end - start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  const std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, start + colon + 1));
  out += "***";
  out += text.substr(start + at);
  return out;
}

}  // namespace net
