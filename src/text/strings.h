#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace text {

// Removes leading and trailing white space in the Unicode sense (not only ASCII).
std::string_view trimSpace(std::string_view s);

// Each comma-separated element of every value, trimmed, empty elements skipped: how a list
// spread over one or more fields of an HTTP head reads (RFC 9110 5.6.1).
std::vector<std::string_view> listElements(const std::vector<std::string_view>& values);

// Decodes one UTF-8 sequence at the front of s. Returns the code point and its length in
// bytes; an invalid or truncated sequence gives {-1, 1}.
struct decodedRune {
  char32_t rune;  // 0xFFFFFFFF when invalid
  std::size_t size;
  bool valid() const { return rune != 0xFFFFFFFF; }
};
decodedRune decodeRune(std::string_view s);

bool isUnicodeSpace(char32_t r);

// True when s begins with prefix / ends with suffix, compared without regard to ASCII case.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace text
