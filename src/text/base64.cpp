#include "text/base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace text {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::uint8_t invalid = 0xFF, skipped = 0xFE, pad = 0xFD;

constexpr std::array<std::uint8_t, 256> decodeTable = [] {
  std::array<std::uint8_t, 256> t{};
  t.fill(invalid);
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  t['\r'] = skipped;
  t['\n'] = skipped;
  t['='] = pad;
  return t;
}();

// The six bits of a character already moved to their place in a group of four (the first
// character's table shifts by 18, the last's by 0), so that a group is four lookups OR-ed
// together. Anything else than the 64 characters sets the top bit.
constexpr std::uint32_t notAlphabet = 0x80000000;

using shiftedTable = std::array<std::uint32_t, 256>;

constexpr shiftedTable shifted(int shift) {
  shiftedTable t{};
  for (int c = 0; c < 256; ++c) {
    std::uint8_t v = decodeTable[static_cast<std::size_t>(c)];
    t[static_cast<std::size_t>(c)] = v < 64 ? std::uint32_t{v} << shift : notAlphabet;
  }
  return t;
}

constexpr std::array<shiftedTable, 4> groupTables = {shifted(18), shifted(12), shifted(6),
                                                     shifted(0)};

// The 24 bits of a group of four characters at s, or a value with notAlphabet set.
inline std::uint32_t decodeGroup(const unsigned char* s) {
  return groupTables[0][s[0]] | groupTables[1][s[1]] | groupTables[2][s[2]] | groupTables[3][s[3]];
}

// Writes the group's three bytes and one byte more, which the next group overwrites.
inline void storeGroup(char* dst, std::uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint32_t bytes = __builtin_bswap32(v << 8);
    std::memcpy(dst, &bytes, 4);
  } else {
    dst[0] = static_cast<char>(v >> 16);
    dst[1] = static_cast<char>(v >> 8);
    dst[2] = static_cast<char>(v);
  }
}

}  // namespace

// Two output characters for each 12-bit value, so three input bytes take two lookups.
constexpr std::array<std::array<char, 2>, 4096> pairTable = [] {
  std::array<std::array<char, 2>, 4096> t{};
  for (int i = 0; i < 4096; ++i) t[i] = {alphabet[i >> 6], alphabet[i & 63]};
  return t;
}();

namespace {

// The four characters of the three bytes at s. All three are read before dst is written.
inline void encodeGroup(char* dst, const unsigned char* s) {
  std::uint32_t v = s[0] << 16 | s[1] << 8 | s[2];
  std::memcpy(dst, pairTable[v >> 12].data(), 2);
  std::memcpy(dst + 2, pairTable[v & 0xFFF].data(), 2);
}

// The padded last group of the rest (one or two) bytes at s.
inline void encodeTail(char* dst, const unsigned char* s, std::size_t rest) {
  std::uint32_t v = s[0] << 16 | (rest == 2 ? s[1] << 8 : 0);
  dst[0] = alphabet[v >> 18];
  dst[1] = alphabet[(v >> 12) & 63];
  dst[2] = rest == 2 ? alphabet[(v >> 6) & 63] : '=';
  dst[3] = '=';
}

#if defined(__x86_64__)

// What this processor has for blocks, asked once: SSSE3 (every x86-64 since 2006, but not
// the baseline) for twelve bytes a step, AVX2 (its system's support included) for 24.
struct blockSupport {
  bool ssse3, avx2;
};

const blockSupport& blocksHere() {
  static const blockSupport here = [] {
    __builtin_cpu_init();
    return blockSupport{__builtin_cpu_supports("ssse3") != 0, __builtin_cpu_supports("avx2") != 0};
  }();
  return here;
}

bool haveBlocks() {
  return blocksHere().ssse3;
}

bool haveWideBlocks() {
  return blocksHere().avx2;
}

// The sixteen characters of the twelve bytes at s, four groups side by side; sixteen bytes
// are read, the last four only to be dropped.
__attribute__((target("ssse3"))) inline __m128i encodeBlock(const unsigned char* s) {
  const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  // Each 32-bit lane holds one group as the number s0 << 16 | s1 << 8 | s2.
  const __m128i v =
      _mm_shuffle_epi8(in, _mm_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1));
  // Its four six-bit values, one to a byte, in the order they are written.
  const __m128i values =
      _mm_or_si128(_mm_or_si128(_mm_and_si128(_mm_srli_epi32(v, 18), _mm_set1_epi32(0x3F)),
                                _mm_and_si128(_mm_srli_epi32(v, 4), _mm_set1_epi32(0x3F00))),
                   _mm_or_si128(_mm_and_si128(_mm_slli_epi32(v, 10), _mm_set1_epi32(0x3F0000)),
                                _mm_and_si128(_mm_slli_epi32(v, 24), _mm_set1_epi32(0x3F000000))));
  // A value becomes its character by adding the offset of its stretch of the alphabet (A-Z,
  // a-z, 0-9, +, /), looked up by a small index: 13 below 26, 0 for 26 to 51, and 1 to 12
  // for 52 to 63.
  __m128i index = _mm_subs_epu8(values, _mm_set1_epi8(51));
  index = _mm_or_si128(index,
                       _mm_and_si128(_mm_cmplt_epi8(values, _mm_set1_epi8(26)), _mm_set1_epi8(13)));
  constexpr char digit = '0' - 52;
  const __m128i offsets = _mm_setr_epi8('a' - 26, digit, digit, digit, digit, digit, digit, digit,
                                        digit, digit, digit, '+' - 62, '/' - 63, 'A', 0, 0);
  return _mm_add_epi8(values, _mm_shuffle_epi8(offsets, index));
}

// The 32 characters of the 24 bytes at s: two blocks, one to each 128-bit half, taken as
// encodeBlock takes one. 32 bytes are read, the last eight only to be dropped.
__attribute__((target("avx2"))) inline __m256i encodeWideBlock(const unsigned char* s) {
  const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
  // Bytes 0-15 to the low half, 12-27 to the high one: each half's first twelve are its block.
  const __m256i in = _mm256_permutevar8x32_epi32(raw, _mm256_setr_epi32(0, 1, 2, 3, 3, 4, 5, 6));
  const __m256i v = _mm256_shuffle_epi8(
      in, _mm256_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1, 2, 1, 0, -1, 5, 4,
                           3, -1, 8, 7, 6, -1, 11, 10, 9, -1));
  const __m256i values = _mm256_or_si256(
      _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(v, 18), _mm256_set1_epi32(0x3F)),
                      _mm256_and_si256(_mm256_srli_epi32(v, 4), _mm256_set1_epi32(0x3F00))),
      _mm256_or_si256(_mm256_and_si256(_mm256_slli_epi32(v, 10), _mm256_set1_epi32(0x3F0000)),
                      _mm256_and_si256(_mm256_slli_epi32(v, 24), _mm256_set1_epi32(0x3F000000))));
  __m256i index = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
  index = _mm256_or_si256(index, _mm256_and_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(26), values),
                                                  _mm256_set1_epi8(13)));
  constexpr char digit = '0' - 52;
  const __m256i offsets =
      _mm256_setr_epi8('a' - 26, digit, digit, digit, digit, digit, digit, digit, digit, digit,
                       digit, '+' - 62, '/' - 63, 'A', 0, 0, 'a' - 26, digit, digit, digit, digit,
                       digit, digit, digit, digit, digit, digit, '+' - 62, '/' - 63, 'A', 0, 0);
  return _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, index));
}

// Encodes blocks of 24 bytes while 32 can be read; returns the bytes done.
__attribute__((target("avx2"))) std::size_t encodeWideBlocks(char* dst, const unsigned char* src,
                                                             std::size_t n) {
  std::size_t done = 0;
  for (; done + 32 <= n; done += 24, dst += 32)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), encodeWideBlock(src + done));
  return done;
}

// Encodes whole blocks of twelve bytes while sixteen can be read, wide ones first where the
// processor has them; returns the bytes done.
__attribute__((target("ssse3"))) std::size_t encodeBlocks(char* dst, const unsigned char* src,
                                                          std::size_t n) {
  std::size_t done = haveWideBlocks() ? encodeWideBlocks(dst, src, n) : 0;
  for (dst += done / 3 * 4; done + 16 <= n; done += 12, dst += 16)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), encodeBlock(src + done));
  return done;
}

// Encodes the first `wide` blocks of 24 bytes at p over themselves, last first. Block w reads
// [24w, 24w + 32), all of it input, and writes [32w, 32w + 32), as encodeBlocksOver's do.
__attribute__((target("avx2"))) void encodeWideBlocksOver(char* p, std::size_t wide) {
  auto src = reinterpret_cast<const unsigned char*>(p);
  while (wide > 0) {
    --wide;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 32 * wide),
                        encodeWideBlock(src + 24 * wide));
  }
}

// Encodes the first blocks of twelve bytes at p over themselves, last first. Block b reads
// [12b, 12b + 16), all of it input, and writes [16b, 16b + 16): what it reads lies below
// anything written before it, and what it writes lies above every block still to read. The
// first `wide` pairs of blocks go as wide blocks, last of all.
__attribute__((target("ssse3"))) void encodeBlocksOver(char* p, std::size_t blocks,
                                                       std::size_t wide) {
  auto src = reinterpret_cast<const unsigned char*>(p);
  while (blocks > 2 * wide) {
    --blocks;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16 * blocks), encodeBlock(src + 12 * blocks));
  }
  if (wide > 0) encodeWideBlocksOver(p, wide);
}
#else
// Elsewhere every group is encoded on its own.
bool haveBlocks() {
  return false;
}
bool haveWideBlocks() {
  return false;
}
std::size_t encodeBlocks(char*, const unsigned char*, std::size_t) {
  return 0;
}
void encodeBlocksOver(char*, std::size_t, std::size_t) {}
#endif

// Encodes bytes to dst, which has room for the whole encoding.
void encodeTo(char* dst, std::string_view bytes) {
  auto src = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t done = haveBlocks() ? encodeBlocks(dst, src, bytes.size()) : 0;
  const std::size_t groups = bytes.size() / 3;
  for (std::size_t g = done / 3; g < groups; ++g) encodeGroup(dst + 4 * g, src + 3 * g);
  if (std::size_t rest = bytes.size() % 3; rest > 0)
    encodeTail(dst + 4 * groups, src + 3 * groups, rest);
}

// Encodes the n bytes at p over themselves, which have room for the whole encoding. Last
// group first: the text of group g lands at 4g, past the input of every group before it,
// which is still to be read. The first groups go four at a time, in blocks, when they can.
void encodeOver(char* p, std::size_t n) {
  auto src = reinterpret_cast<const unsigned char*>(p);
  std::size_t groups = n / 3;
  if (std::size_t rest = n % 3; rest > 0) encodeTail(p + 4 * groups, src + 3 * groups, rest);
  // As many blocks as can read their sixteen bytes within the input, and of wide ones as can
  // read their 32.
  const std::size_t blocks = haveBlocks() && n >= 16 ? (n - 4) / 12 : 0;
  const std::size_t wide = blocks > 0 && haveWideBlocks() && n >= 32 ? (n - 8) / 24 : 0;
  while (groups > 4 * blocks) {
    --groups;
    encodeGroup(p + 4 * groups, src + 3 * groups);
  }
  encodeBlocksOver(p, blocks, wide);
}

}  // namespace

std::size_t base64EncodedSize(std::size_t n) {
  return (n + 2) / 3 * 4;
}

std::string base64EncodeInPlace(std::string bytes) {
  const std::size_t n = bytes.size(), size = base64EncodedSize(n);
  if (size > bytes.capacity()) return base64Encode(bytes);
  bytes.resize_and_overwrite(size, [&](char* p, std::size_t) {
    encodeOver(p, n);
    return size;
  });
  return bytes;
}

void base64EncodeAppend(std::string& out, std::string_view bytes) {
  const std::size_t start = out.size(), size = start + base64EncodedSize(bytes.size());
  // Sized once and written once: no zero-fill of what the encoding overwrites.
  out.resize_and_overwrite(size, [&](char* p, std::size_t) {
    encodeTo(p + start, bytes);
    return size;
  });
}

std::string base64Encode(std::string_view bytes) {
  std::string out;
  base64EncodeAppend(out, bytes);
  return out;
}

namespace {

#if defined(__x86_64__)

// The twelve bytes of the sixteen characters at s, written to dst; false, with nothing
// written, when one of them is not of the alphabet (a line break, padding, anything else).
__attribute__((target("ssse3"))) inline bool decodeBlock(char* dst, const unsigned char* s) {
  const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  // Each stretch of the alphabet, by signed comparisons: bytes from 0x80 up are negative and
  // fall in none.
  auto within = [&](char low, char high) {
    return _mm_and_si128(_mm_cmpgt_epi8(c, _mm_set1_epi8(static_cast<char>(low - 1))),
                         _mm_cmplt_epi8(c, _mm_set1_epi8(static_cast<char>(high + 1))));
  };
  const __m128i upper = within('A', 'Z'), lower = within('a', 'z'), digit = within('0', '9');
  const __m128i plus = _mm_cmpeq_epi8(c, _mm_set1_epi8('+'));
  const __m128i slash = _mm_cmpeq_epi8(c, _mm_set1_epi8('/'));
  const __m128i valid =
      _mm_or_si128(_mm_or_si128(upper, lower), _mm_or_si128(digit, _mm_or_si128(plus, slash)));
  if (_mm_movemask_epi8(valid) != 0xFFFF) return false;
  // A character's value is the character plus its stretch's offset (bytes wrap).
  auto offset = [](__m128i in, int by) {
    return _mm_and_si128(in, _mm_set1_epi8(static_cast<char>(by)));
  };
  const __m128i offsets =
      _mm_or_si128(_mm_or_si128(offset(upper, -'A'), offset(lower, 26 - 'a')),
                   _mm_or_si128(offset(digit, 52 - '0'),
                                _mm_or_si128(offset(plus, 62 - '+'), offset(slash, 63 - '/'))));
  const __m128i values = _mm_add_epi8(c, offsets);
  // Four values a, b, c, d to a lane: a << 6 | b and c << 6 | d in 16 bits, then the
  // group's 24 bits, a << 18 | b << 12 | c << 6 | d, in 32.
  const __m128i pairs = _mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140));
  const __m128i groups = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
  // Each group's three bytes, high first, twelve in all.
  const __m128i bytes = _mm_shuffle_epi8(
      groups, _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), bytes);
  const int last = _mm_cvtsi128_si32(_mm_srli_si128(bytes, 8));
  std::memcpy(dst + 8, &last, 4);
  return true;
}

// Decodes blocks of sixteen alphabet characters while there are any; returns the characters
// done. The block at character i writes its bytes at 3i / 4, all of it below i + 16: written
// over its text, it reaches none still to read.
__attribute__((target("ssse3"))) std::size_t decodeBlocks(char* dst, const unsigned char* src,
                                                          std::size_t n) {
  std::size_t done = 0;
  for (; done + 16 <= n && decodeBlock(dst, src + done); done += 16) dst += 12;
  return done;
}
#else
std::size_t decodeBlocks(char*, const unsigned char*, std::size_t) {
  return 0;
}
#endif

// Decodes in to dst, which has room for in.size() / 4 * 3 + 3 bytes; returns the end of the
// output, or null when in is not strict base64. dst may be in.data(): the bytes of a group are
// written after its characters have been read, and never reach the characters still to read
// (a group's store of four bytes ends at or before its own last character).
char* decodeTo(char* dst, std::string_view in) {
  auto src = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  // Blocks of sixteen first; from the first that holds anything but the alphabet, groups,
  // then characters.
  std::size_t i = haveBlocks() ? decodeBlocks(dst, src, n) : 0;
  dst += i / 4 * 3;

  // Fast path: whole groups of four alphabet characters, two groups at a time, with a group of
  // its own for what is left; the last group's extra byte stays within dst's room.
  while (i + 8 <= n) {
    std::uint32_t v = decodeGroup(src + i), w = decodeGroup(src + i + 4);
    if ((v | w) & notAlphabet) break;
    storeGroup(dst, v);
    storeGroup(dst + 3, w);
    dst += 6;
    i += 8;
  }
  while (i + 4 <= n) {
    std::uint32_t v = decodeGroup(src + i);
    if (v & notAlphabet) break;
    storeGroup(dst, v);
    dst += 3;
    i += 4;
  }

  // Slow path: line breaks, padding and the end of the text, one character at a time.
  std::uint32_t group = 0;
  int have = 0, pads = 0;
  for (; i < n; ++i) {
    std::uint8_t v = decodeTable[src[i]];
    if (v == skipped) continue;
    if (v == invalid) return nullptr;
    if (v == pad) {
      // Padding may only complete a group of two or three characters.
      if (have + pads < 2) return nullptr;
      ++pads;
      if (have + pads > 4) return nullptr;
      continue;
    }
    if (pads > 0) return nullptr;  // nothing but line breaks may follow padding
    group = group << 6 | v;
    if (++have == 4) {
      dst[0] = static_cast<char>(group >> 16);
      dst[1] = static_cast<char>(group >> 8);
      dst[2] = static_cast<char>(group);
      dst += 3;
      group = 0;
      have = 0;
    }
  }
  if (pads > 0) {
    if (have + pads != 4) return nullptr;
    group <<= 6 * pads;
    dst[0] = static_cast<char>(group >> 16);
    if (have == 3) dst[1] = static_cast<char>(group >> 8);
    dst += have - 1;
  } else if (have != 0) {
    return nullptr;
  }
  return dst;
}

}  // namespace

std::optional<std::string> base64Decode(std::string_view in) {
  std::string out;
  bool ok = true;
  out.resize_and_overwrite(in.size() / 4 * 3 + 3, [&](char* p, std::size_t) {
    char* end = decodeTo(p, in);
    ok = end != nullptr;
    return ok ? static_cast<std::size_t>(end - p) : 0;
  });
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::string> base64DecodeInPlace(std::string text) {
  bool ok = true;
  text.resize_and_overwrite(text.size(), [&](char* p, std::size_t n) {
    char* end = decodeTo(p, std::string_view(p, n));
    ok = end != nullptr;
    return ok ? static_cast<std::size_t>(end - p) : 0;
  });
  if (!ok) return std::nullopt;
  return text;
}

}  // namespace text
