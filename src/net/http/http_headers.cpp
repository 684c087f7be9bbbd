/*
 * Classifies header bytes and rewrites names into canonical case. The token check and the rewrite
 * read one table built at compile time, so they agree on what a name may hold. Values are checked
 * by byte range instead.
 */
#include "net/http/http_headers.h"

#include <array>
#include <span>

namespace net {

namespace {

// Each byte's class, looked up once per character of a header name.
enum charClass : unsigned char { other, tokenChar, lowerLetter, upperLetter };

constexpr std::array<charClass, 256> classes = [] {
  // Bytes not set below keep the zero value, other; that covers everything from 0x80 up.
  std::array<charClass, 256> t{};
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~0123456789")) t[c] = tokenChar;
  for (int c = 'a'; c <= 'z'; ++c) t[static_cast<std::size_t>(c)] = lowerLetter;
  for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<std::size_t>(c)] = upperLetter;
  return t;
}();

charClass classOf(char c) {
  // char may be signed: without the cast, a byte such as 0xC3 could index before the table.
  return classes[static_cast<unsigned char>(c)];
}

}  // namespace

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (classOf(c) == other) return false;
  }
  return true;
}

bool validHeaderValue(std::string_view v) {
  for (char c : v) {
    auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
  }
  return true;
}

std::string canonicalHeaderKey(std::string_view name) {
  std::string out;
  appendCanonicalHeaderKey(out, name);
  return out;
}

void appendCanonicalHeaderKey(std::string& out, std::string_view name) {
  const std::size_t start = out.size();
  out.append(name);
  bool upper = true;
  for (char& c : std::span(out).subspan(start)) {
    switch (classOf(c)) {
      case other:
        // In "bad name" the copy already reads "Bad" when the space is met, so it is cut off and
        // appended afresh.
        out.resize(start);
        out.append(name);
        return;
      case lowerLetter:
        if (upper) c = static_cast<char>(c - ('a' - 'A'));
        break;
      case upperLetter:
        if (!upper) c = static_cast<char>(c + ('a' - 'A'));
        break;
      case tokenChar:
        break;
    }
    // A dash alone starts a new word: "x_y" becomes "X_y".
    upper = c == '-';
  }
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace net
