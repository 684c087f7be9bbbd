/*
 * Renders text as a double-quoted literal that shows hidden characters and broken bytes. quote
 * takes one decoded character at a time and picks its form: a byte escape when decoding fails, a
 * backslash for the quote and the backslash, a plain copy when isPrint agrees, else a short or
 * numeric escape. isPrint relies on nonPrintable being sorted and free of overlaps.
 */
#include "text/quote.h"

#include "text/strings.h"

namespace text {

namespace {

struct runeRange {
  char32_t lo, hi;
};

// Separators other than the ASCII space, format characters and private use: the characters
// that are not shown as themselves. Unassigned code points are treated as printable.
constexpr runeRange nonPrintable[] = {
    {0x00, 0x1F},        {0x7F, 0x9F},       {0xA0, 0xA0},       {0xAD, 0xAD},
    {0x600, 0x605},      {0x61C, 0x61C},     {0x6DD, 0x6DD},     {0x70F, 0x70F},
    {0x890, 0x891},      {0x8E2, 0x8E2},     {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x2000, 0x200F},    {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},
    {0x3000, 0x3000},    {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
    {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
    {0xF0000, 0x10FFFF},
};

// Writes the low digits * 4 bits of v, highest digit first and padded with zeros: 0xA0 with four
// digits gives 00a0.
void appendHex(std::string& out, unsigned long v, int digits) {
  static constexpr char hex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hex[(v >> shift) & 0xF];
}

}  // namespace

bool isPrint(char32_t r) {
  if ((r & 0xFFFE) == 0xFFFE) return false;  // the two noncharacters that end every plane
  for (const auto& range : nonPrintable) {
    // With sorted ranges, the first one that starts above r proves r lies in a gap. 'A' (0x41) is
    // past 0x1F and below 0x7F, so it is printable.
    if (r < range.lo) return true;
    if (r <= range.hi) return false;
  }
  return true;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    auto d = decodeRune(s);
    // Has to come first, as the rune of a failed decode is no character. Its size is 1, so the
    // loop moves on by one byte.
    if (!d.valid()) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else if (d.rune == '"' || d.rune == '\\') {
      out += '\\';
      out += static_cast<char>(d.rune);
    } else if (isPrint(d.rune)) {
      out.append(s.substr(0, d.size));
    } else {
      switch (d.rune) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (d.rune < ' ' || d.rune == 0x7F) {
            out += "\\x";
            appendHex(out, d.rune, 2);
          } else if (d.rune < 0x10000) {
            out += "\\u";
            appendHex(out, d.rune, 4);
          } else {
            out += "\\U";
            appendHex(out, d.rune, 8);
          }
      }
    }
    s.remove_prefix(d.size);
  }
  out += '"';
  return out;
}

}  // namespace text
