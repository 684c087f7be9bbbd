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
  for (const auto& c : cases) EXPECT_EQ(text::base64Decode(c.in), c.want) << c.in;
}

}  // namespace
