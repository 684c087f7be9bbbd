#include "text/json.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "text/strings.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace text::json {

namespace {

// Bytes that end a run when writing a string: controls, non-ASCII (checked as UTF-8), the
// quote, the backslash and the three HTML characters.
constexpr std::array<bool, 256> writeStops = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c < 0x20 || c >= 0x80;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = true;
  return t;
}();

// Bytes that end a run when reading a string: controls, non-ASCII, the quote, the backslash.
constexpr std::array<bool, 256> readStops = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c < 0x20 || c >= 0x80;
  t['"'] = t['\\'] = true;
  return t;
}();

// Index of the first byte from i on that is a stop for writing (html = true) or reading.
template <bool html>
std::size_t findStop(const char* p, std::size_t i, std::size_t n) {
#ifdef __SSE2__
  // A signed compare with 0x20 catches both controls and bytes of 0x80 and above.
  const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'),
                backslash = _mm_set1_epi8('\\'), lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'),
                amp = _mm_set1_epi8('&');
  // The bound keeps each 16-byte load inside the text, and the unaligned load is needed because p
  // + i can be any address.
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i m = _mm_or_si128(_mm_cmplt_epi8(v, space),
                             _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if constexpr (html) {
      m = _mm_or_si128(m,
                       _mm_or_si128(_mm_cmpeq_epi8(v, lt),
                                    _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, amp))));
    }
    // The mask has one bit per byte, the lowest for the lowest address, so its trailing zeros give
    // the first stop: stops at bytes 3 and 7 make 0x88, and the result is i + 3. A zero mask must
    // not reach __builtin_ctz, whose result is undefined for it.
    if (int mask = _mm_movemask_epi8(m)) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  // Takes the tail of fewer than 16 bytes, or the whole text without SSE2. The tables and the
  // vector compares must name the same stops, or the result would depend on where a byte falls.
  const auto& stops = html ? writeStops : readStops;
  for (; i < n; ++i)
    if (stops[static_cast<unsigned char>(p[i])]) return i;
  return n;
}

constexpr char hexDigits[] = "0123456789abcdef";
constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// Encodes r as UTF-8: a lead byte with the top bits, then six bits per continuation byte. U+20AC
// gives E2 82 AC. Nothing is checked here, so callers must not pass surrogates or values above
// U+10FFFF.
void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hexadecimal digits at s[i..i+4), or -1.
int hex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return -1;
  // The largest result is 0xFFFF, so -1 cannot be mistaken for a value. The digits 00e9 build up
  // as 0, 0, 14 and 14 << 4 | 9 = 233.
  int v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    int d = hexValue(s[i + k]);
    if (d < 0) return -1;
    v = v << 4 | d;
  }
  return v;
}

// The byte as an error text shows it: 'x', '\n', '\x01'.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  std::string s = "'";
  switch (c) {
    case '\a':
      s += "\\a";
      break;
    case '\b':
      s += "\\b";
      break;
    case '\f':
      s += "\\f";
      break;
    case '\n':
      s += "\\n";
      break;
    case '\r':
      s += "\\r";
      break;
    case '\t':
      s += "\\t";
      break;
    case '\v':
      s += "\\v";
      break;
    case '\\':
      s += "\\\\";
      break;
    default:
      if (c >= 0x20 && c < 0x7F) {
        s.push_back(static_cast<char>(c));
      } else if (c >= 0xA0 && c != 0xAD) {
        appendRune(s, c);  // the byte taken as a Latin-1 character
      } else if (c < 0x80) {
        s += "\\x";
        s.push_back(hexDigits[c >> 4]);
        s.push_back(hexDigits[c & 15]);
      } else {
        s += "\\u00";
        s.push_back(hexDigits[c >> 4]);
        s.push_back(hexDigits[c & 15]);
      }
  }
  s += "'";
  return s;
}

}  // namespace

// Uses the stops for writing, so valid non-ASCII text gives false even where appendString would
// copy it unchanged. An empty string is plain.
bool isPlain(std::string_view s) {
  return findStop<true>(s.data(), 0, s.size()) == s.size();
}

void appendString(std::string& out, std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t i = findStop<true>(p, 0, n);
  if (i == n) {
    // Most strings need no escape: quotes and text in one step.
    // The size is ours, not the callback's: this libstdc++ may pass the new capacity.
    const std::size_t at = out.size(), size = at + n + 2;
    out.resize_and_overwrite(size, [&](char* d, std::size_t) {
      d[at] = '"';
      std::memcpy(d + at + 1, p, n);
      d[size - 1] = '"';
      return size;
    });
    return;
  }
  std::size_t run = 0;  // start of the bytes not yet copied
  out.push_back('"');
  for (; i != n; i = findStop<true>(p, i, n)) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c >= 0x80) {
      auto d = decodeRune(s.substr(i));
      if (d.valid() && d.rune != 0x2028 && d.rune != 0x2029) {
        i += d.size;  // a valid character stays in the run
        continue;
      }
      out.append(p + run, i - run);
      if (!d.valid()) {
        out += "\\ufffd";
      } else {
        out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
      }
      i += d.size;
      run = i;
      continue;
    }
    out.append(p + run, i - run);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default: {
        const char esc[] = {'\\', 'u', '0', '0', hexDigits[c >> 4], hexDigits[c & 15]};
        out.append(esc, sizeof esc);
      }
    }
    run = ++i;
  }
  out.append(p + run, n - run);
  out.push_back('"');
}

std::string_view kindName(valueKind k) {
  switch (k) {
    case valueKind::object:
      return "object";
    case valueKind::array:
      return "array";
    case valueKind::string:
      return "string";
    case valueKind::number:
      return "number";
    case valueKind::boolean:
      return "bool";
    case valueKind::null:
      return "null";
  }
  // Reached only by a value that is none of the enumerators.
  return "value";
}

// Returns false so that callers can fail in one statement. The text is set only when none is
// there, which keeps the first error.
bool reader::failEOF() {
  if (error_.empty()) error_ = "unexpected EOF";
  return false;
}

bool reader::failAt(unsigned char c, std::string_view context) {
  if (error_.empty()) {
    error_ = "invalid character " + quoteChar(c) + " ";
    error_ += context;
  }
  return false;
}

// Only the four white space characters of JSON count; a no-break space, for one, is an error in
// the step that follows.
void reader::skipSpace() {
  while (pos_ < in_.size()) {
    char c = in_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

// On success pos_ rests on the first byte of the value, which the scanners depend on. On failure
// kind is left as it was.
bool reader::peekValue(valueKind& kind) {
  if (!ok()) return false;
  skipSpace();
  if (pos_ >= in_.size()) return failEOF();
  const auto c = static_cast<unsigned char>(in_[pos_]);
  switch (c) {
    case '{':
      kind = valueKind::object;
      return true;
    case '[':
      kind = valueKind::array;
      return true;
    case '"':
      kind = valueKind::string;
      return true;
    // The first letter decides the kind; the spelling is checked when the literal is skipped. In
    // the same way a lone '-' passes as a number here and fails in skipNumber.
    case 't':
    case 'f':
      kind = valueKind::boolean;
      return true;
    case 'n':
      kind = valueKind::null;
      return true;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        kind = valueKind::number;
        return true;
      }
      return failAt(c, "looking for beginning of value");
  }
}

bool reader::open(char c) {
  if (!ok()) return false;
  if (pos_ >= in_.size() || in_[pos_] != c) return failAt(c, "looking for beginning of value");
  ++pos_;
  // depth_ goes up here and down where nextMember or nextElement consumes the closing bracket. The
  // 10000th open container is accepted and the 10001st refused. Setting error_ directly overwrites
  // nothing, since ok() held above.
  if (++depth_ > maxDepth) {
    error_ = "exceeded max depth";
    return false;
  }
  return true;
}

bool reader::nextMember(bool& first, std::string* key) {
  if (!ok()) return false;
  const bool wasFirst = first;
  first = false;
  skipSpace();
  if (pos_ >= in_.size()) return failEOF();
  auto c = static_cast<unsigned char>(in_[pos_]);
  // Tested before the comma, so both {} and the end after a member close here. After a comma only
  // a quote will do, which refuses {"a":1,} at its '}'.
  if (c == '}') {
    ++pos_;
    --depth_;
    return false;
  }
  if (!wasFirst) {
    if (c != ',') return failAt(c, "after object key:value pair");
    ++pos_;
    skipSpace();
    if (pos_ >= in_.size()) return failEOF();
    c = static_cast<unsigned char>(in_[pos_]);
  }
  if (c != '"') return failAt(c, "looking for beginning of object key string");
  // scanString appends, so the previous key has to go first.
  if (key) key->clear();
  if (!(key ? scanString<true>(key) : scanString<false>(nullptr))) return false;
  skipSpace();
  if (pos_ >= in_.size()) return failEOF();
  if (in_[pos_] != ':') return failAt(static_cast<unsigned char>(in_[pos_]), "after object key");
  // The cursor is now before the value, which the caller must consume before the next call;
  // otherwise that call finds the value where ',' or '}' is due.
  ++pos_;
  return true;
}

bool reader::nextElement(bool& first) {
  if (!ok()) return false;
  const bool wasFirst = first;
  first = false;
  skipSpace();
  if (pos_ >= in_.size()) return failEOF();
  const auto c = static_cast<unsigned char>(in_[pos_]);
  if (c == ']') {
    ++pos_;
    --depth_;
    return false;
  }
  if (wasFirst) return true;  // the value itself is checked by the caller's peekValue
  if (c != ',') return failAt(c, "after array element");
  // A closing bracket after the comma is not caught here: for [1,] this returns true and the
  // caller's peekValue then refuses the ']'.
  ++pos_;
  return true;
}

bool reader::readString(std::string& out) {
  if (!ok()) return false;
  // Cleared because scanString appends. After a failure out can hold the part that was read before
  // the error.
  out.clear();
  return scanString<true>(&out);
}

bool reader::readStringOrPlain(std::string& out, std::optional<std::string_view>& plain) {
  if (!ok()) return false;
  const std::size_t quote = pos_;
  bool asWritten = false;
  // The first pass only checks the string and learns whether it needs unescaping, so a plain one
  // is never copied.
  if (!scanString<false>(nullptr, &asWritten)) return false;
  if (asWritten) {
    // pos_ is just past the closing quote, so the two quotes come off the length: with "abc" at 4,
    // pos_ is 9 and the view is substr(5, 3). It points into the reader's input and is good only
    // as long as that text lives.
    plain = in_.substr(quote + 1, pos_ - quote - 2);
    return true;
  }
  plain.reset();
  // Goes back to the opening quote for a second pass over bytes that have already passed the
  // checks.
  pos_ = quote;
  return readString(out);
}

// Reads from the opening quote at pos_ to just past the closing one. Both forms make the same
// checks and moves; keep only decides whether text is appended to out, so out may be null when
// keep is false.
template <bool keep>
bool reader::scanString(std::string* out, bool* asWritten) {
  const char* p = in_.data();
  const std::size_t n = in_.size();
  const std::size_t start = pos_ + 1;  // skip the opening quote
  std::size_t i = start, run = i;
  auto flush = [&] {
    if constexpr (keep) out->append(p + run, i - run);
  };
  for (;;) {
    i = findStop<false>(p, i, n);
    if (i >= n) {
      pos_ = n;
      return failEOF();
    }
    const auto c = static_cast<unsigned char>(p[i]);
    if (c == '"') {
      flush();
      // No escape and no replacement: the copy was one run, from the start.
      if (asWritten) *asWritten = run == start;
      pos_ = i + 1;
      return true;
    }
    if (c >= 0x80) {
      auto d = decodeRune(in_.substr(i));
      // Valid characters stay in the run and are copied with it. An invalid byte is replaced alone
      // and the scan resumes at the next byte, so a broken sequence of two bytes gives two U+FFFD.
      if (d.valid()) {
        i += d.size;
        continue;
      }
      flush();
      if constexpr (keep) out->append(replacement);
      run = ++i;
      continue;
    }
    if (c < 0x20) {
      pos_ = i;
      return failAt(c, "in string literal");
    }
    // A backslash escape.
    flush();
    if (i + 1 >= n) {
      pos_ = n;
      return failEOF();
    }
    const auto e = static_cast<unsigned char>(p[i + 1]);
    char plain = 0;
    switch (e) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        break;
      default:
        pos_ = i + 1;
        return failAt(e, "in string escape code");
    }
    if (plain != 0) {
      if constexpr (keep) out->push_back(plain);
      run = i += 2;
      continue;
    }
    // \uXXXX: find the first digit that is missing or wrong.
    for (std::size_t k = i + 2; k < i + 6; ++k) {
      if (k >= n) {
        pos_ = n;
        return failEOF();
      }
      if (hexValue(p[k]) < 0) {
        pos_ = k;
        return failAt(static_cast<unsigned char>(p[k]), "in \\u hexadecimal character escape");
      }
    }
    // The loop has accepted all four digits, so hex4 cannot give -1 here.
    char32_t r = static_cast<char32_t>(hex4(in_, i + 2));
    i += 6;
    if (r >= 0xD800 && r <= 0xDFFF) {
      // A high surrogate joins a following escaped low surrogate; anything else is U+FFFD and
      // the next escape, if any, is read on its own.
      int low =
          (r < 0xDC00 && i + 1 < n && p[i] == '\\' && p[i + 1] == 'u') ? hex4(in_, i + 2) : -1;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
        i += 6;
      } else {
        r = 0xFFFD;
      }
    }
    if constexpr (keep) appendRune(*out, r);
    run = i;
  }
}

bool reader::skipLiteral(std::string_view word) {
  // Starts at 1 because the first letter was what selected the word. For trux the loop stops at k
  // = 3 with "invalid character 'x' in literal true (expecting 'e')".
  for (std::size_t k = 1; k < word.size(); ++k) {
    if (pos_ + k >= in_.size()) {
      pos_ = in_.size();
      return failEOF();
    }
    if (in_[pos_ + k] != word[k]) {
      pos_ += k;
      std::string context = "in literal ";
      context += word;
      context += " (expecting '";
      context += word[k];
      context += "')";
      return failAt(static_cast<unsigned char>(in_[pos_]), context);
    }
  }
  pos_ += word.size();
  return true;
}

bool reader::skipNumber() {
  const std::size_t n = in_.size();
  std::size_t i = pos_;
  auto digit = [&](std::size_t k) { return k < n && in_[k] >= '0' && in_[k] <= '9'; };
  // Stops with an error at i: end of input, or a byte that cannot go on the number.
  auto failHere = [&](std::string_view context) {
    pos_ = i;
    if (i >= n) return failEOF();
    return failAt(static_cast<unsigned char>(in_[i]), context);
  };
  // Reads without a bounds check, so pos_ must be inside the input, on the '-' or digit that
  // peekValue saw.
  if (in_[i] == '-') {
    ++i;
    if (!digit(i)) return failHere("in numeric literal");
  }
  // A leading zero is the whole integer part. In [012] only the 0 is consumed, and nextElement
  // then refuses the 1.
  if (in_[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < n && in_[i] == '.') {
    ++i;
    if (!digit(i)) return failHere("after decimal point in numeric literal");
    while (digit(i)) ++i;
  }
  if (i < n && (in_[i] == 'e' || in_[i] == 'E')) {
    // The sign is optional but a digit is not: 1e+ fails, while -12.5e+3 is taken whole.
    ++i;
    if (i < n && (in_[i] == '+' || in_[i] == '-')) ++i;
    if (!digit(i)) return failHere("in exponent of numeric literal");
    while (digit(i)) ++i;
  }
  pos_ = i;
  return true;
}

bool reader::readNumber(std::string_view& literal) {
  if (!ok()) return false;
  const std::size_t start = pos_;
  if (!skipNumber()) return false;
  // The literal is a view into the input, not converted, so its range is left for the caller to
  // judge.
  literal = in_.substr(start, pos_ - start);
  return true;
}

bool reader::skipScalar(valueKind kind) {
  switch (kind) {
    case valueKind::string:
      return scanString<false>(nullptr);
    case valueKind::number:
      return skipNumber();
    case valueKind::boolean:
      return skipLiteral(in_[pos_] == 't' ? "true" : "false");
    case valueKind::null:
      return skipLiteral("null");
    // Containers give false without an error text; skipValue handles them before it calls this.
    default:
      return false;
  }
}

bool reader::skipValue() {
  // This string takes the place of the call stack, one byte per open container. It hides the
  // method of the same name, hence this->open below.
  std::string open;  // the containers entered here, innermost last: '{' or '['
  bool first = false;
  for (;;) {
    valueKind k;
    if (!peekValue(k)) return false;
    if (k == valueKind::object || k == valueKind::array) {
      const char c = k == valueKind::object ? '{' : '[';
      if (!this->open(c)) return false;
      open.push_back(c);
      first = true;
    } else if (!skipScalar(k)) {
      return false;
    }
    // Close what has ended until another value is due.
    for (;;) {
      // An empty stack means the outermost value is complete; text after it is not looked at. For
      // [1,{}] the '[' is pushed, 1 skipped, '{' pushed, then '}' and ']' each pop one entry and
      // the loop ends here.
      if (open.empty()) return true;
      if (open.back() == '{' ? nextMember(first, nullptr) : nextElement(first)) break;
      // False from the step above means either a closed container or an error, and only the first
      // may pop.
      if (!ok()) return false;
      open.pop_back();
      first = false;
    }
  }
}

}  // namespace text::json
