#include "text/strings.h"

namespace text {

std::vector<std::string_view> listElements(const std::vector<std::string_view>& values) {
  std::vector<std::string_view> out;
  for (auto v : values) {
    for (;;) {
      const auto comma = v.find(',');
      const auto e = trimSpace(v.substr(0, comma));
      if (!e.empty()) out.push_back(e);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return out;
}

decodedRune decodeRune(std::string_view s) {
  // Size 1 lets callers step over a bad byte. Empty input gives it too, so they must test for the
  // end themselves.
  constexpr decodedRune invalid{0xFFFFFFFF, 1};
  if (s.empty()) return invalid;
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n;
  char32_t r, min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return invalid;
  }
  if (s.size() < n) return invalid;
  for (std::size_t i = 1; i < n; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return invalid;
    r = (r << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past U+10FFFF. C0 80 decodes to 0, below its
  // minimum of 0x80, and is invalid.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return invalid;
  return {r, n};
}

bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    auto d = decodeRune(s);
    if (!d.valid() || !isUnicodeSpace(d.rune)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    // Find the start of the last rune: step back over continuation bytes, at most three.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    auto d = decodeRune(s.substr(start));
    // The size test catches stray continuation bytes: in a space followed by 0x80, the space
    // decodes with size 1 of 2, so nothing is removed.
    if (!d.valid() || start + d.size != s.size() || !isUnicodeSpace(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only A to Z are folded; other bytes, those of non-ASCII letters included, must match
    // exactly.
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

}  // namespace text
