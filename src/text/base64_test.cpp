#include "text/base64.h"

#include <gtest/gtest.h>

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
