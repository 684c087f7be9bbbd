#include "text/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(Base64, RoundTrip) {
  const struct {
    std::string plain, encoded;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::base64Encode(c.plain), c.encoded);
    auto decoded = text::base64Decode(c.encoded);
    ASSERT_TRUE(decoded) << c.encoded;
    EXPECT_EQ(*decoded, c.plain);
    EXPECT_EQ(text::base64EncodeInPlace(c.plain), c.encoded);
    EXPECT_EQ(text::base64DecodeInPlace(c.encoded), c.plain);
  }
}

// Written over its own bytes, the encoding must read every group before writing over it,
// whatever the length and however the groups are taken.
TEST(Base64, EncodesInPlaceWhenTheCapacityHoldsTheText) {
  for (std::size_t n = 0; n < 64; ++n) {
    std::string bytes;
    for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>(i * 37 + 11));
    const std::string want = text::base64Encode(bytes);
    bytes.reserve(text::base64EncodedSize(n));
    const char* buffer = bytes.data();
    std::string got = text::base64EncodeInPlace(std::move(bytes));
    EXPECT_EQ(got, want) << n;
    if (n > 15) {
      EXPECT_EQ(got.data(), buffer) << "a second buffer for " << n << " bytes";
    }
    auto back = text::base64DecodeInPlace(std::move(got));
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(back->size(), n);
    if (n > 15) {
      EXPECT_EQ(back->data(), buffer) << "a second buffer for " << n << " bytes";
    }
  }
}

// The encoders take groups, and blocks of groups where the processor allows, in several
// ways: each must give what a bit-by-bit encoding gives, for every byte value and for every
// length around the block sizes.
TEST(Base64, EncodesLikeABitByBitEncoderAtEveryLength) {
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto reference = [&](const std::string& bytes) {
    std::string bits, out;
    for (unsigned char c : bytes)
      for (int i = 7; i >= 0; --i) bits.push_back((c >> i) & 1 ? '1' : '0');
    while (bits.size() % 6 != 0) bits.push_back('0');
    for (std::size_t i = 0; i < bits.size(); i += 6)
      out.push_back(alphabet[std::stoi(bits.substr(i, 6), nullptr, 2)]);
    while (out.size() % 4 != 0) out.push_back('=');
    return out;
  };
  for (int shift : {0, 1, 7}) {
    for (std::size_t n = 0; n <= 100; ++n) {
      std::string bytes;
      for (std::size_t i = 0; i < n; ++i)
        bytes.push_back(static_cast<char>((i * 251 + static_cast<std::size_t>(shift)) % 256));
      const std::string want = reference(bytes);
      EXPECT_EQ(text::base64Encode(bytes), want) << n;
      std::string appended = "x";
      text::base64EncodeAppend(appended, bytes);
      EXPECT_EQ(appended, "x" + want) << n;
      std::string room = bytes;
      room.reserve(want.size());
      EXPECT_EQ(text::base64EncodeInPlace(std::move(room)), want) << n;
    }
  }
}

// The decoder takes blocks of characters where the processor allows, then groups, then
// single characters: at every length around the block size, and with every byte value at
// places inside and across blocks, it must give what a bit-by-bit decoder gives.
TEST(Base64, DecodesLikeABitByBitDecoderAtEveryLength) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Whole groups of the alphabet only, or nothing when any other byte is in the text.
  auto reference = [&](const std::string& text) -> std::optional<std::string> {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string bits, out;
    for (char c : text) {
      auto v = alphabet.find(c);
      if (v == std::string::npos) return std::nullopt;
      for (int i = 5; i >= 0; --i) bits.push_back((v >> i) & 1 ? '1' : '0');
    }
    for (std::size_t i = 0; i + 8 <= bits.size(); i += 8)
      out.push_back(static_cast<char>(std::stoi(bits.substr(i, 8), nullptr, 2)));
    return out;
  };
  auto expectDecodes = [&](const std::string& text, const std::optional<std::string>& want) {
    EXPECT_EQ(text::base64Decode(text), want) << text;
    EXPECT_EQ(text::base64DecodeInPlace(text), want) << text;
  };
  for (std::size_t groups = 0; groups <= 20; ++groups) {
    std::string text;
    for (std::size_t i = 0; i < 4 * groups; ++i) text.push_back(alphabet[(i * 29 + 7) % 64]);
    expectDecodes(text, reference(text));
    if (groups == 0) continue;
    // A line break anywhere is skipped, and the rest still decodes, blocks or not.
    for (std::size_t at : {std::size_t{0}, text.size() / 2, text.size() - 1}) {
      std::string broken = text;
      broken.insert(at, "\r\n");
      expectDecodes(broken, reference(text));
    }
  }
  const std::string text(48, 'Q');  // three blocks of sixteen
  for (std::size_t at : {0, 3, 15, 16, 17, 31, 47}) {
    for (int c = 0; c < 256; ++c) {
      if (c == '\r' || c == '\n' || c == '=') continue;  // skipped, or padding: see below
      std::string changed = text;
      changed[at] = static_cast<char>(c);
      expectDecodes(changed, reference(changed));
    }
  }
}

TEST(Base64, StrictDecoding) {
  const struct {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"Zm9v\r\nYmFy\n", "foobar"},  // line breaks anywhere
      {"Zg=\r\n=\n", "f"},           // even between and after the padding
      {"Zh==", "f"},                 // leftover bits need not be zero
      {"\n", ""},
      {"Zm9", std::nullopt},        // not whole groups
      {"Zg", std::nullopt},         // padding required
      {"Zm9v Zg==", std::nullopt},  // space
      {"Zm9v\tZg==", std::nullopt},
      {"Zm-v", std::nullopt},  // URL alphabet refused
      {"Zm_v", std::nullopt},
      {"Zg==Zg==", std::nullopt},  // text after the padding
      {"Zg==x", std::nullopt},
      {"Z===", std::nullopt},
      {"====", std::nullopt},
      {"Zm=v", std::nullopt},  // misplaced padding
      {"Zg===", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::base64Decode(c.in), c.want) << c.in;
    EXPECT_EQ(text::base64DecodeInPlace(c.in), c.want) << c.in;
  }
}

}  // namespace
