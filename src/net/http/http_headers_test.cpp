/*
 * Checks the header helpers against tables of accepted, rejected and rewritten text, with each
 * name going through both the returning and the appending form.
 */
#include "net/http/http_headers.h"

#include <gtest/gtest.h>

namespace net {
namespace {

TEST(httpHeaders, CanonicalNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"content-type", "Content-Type"},
      {"X-ABC-def", "X-Abc-Def"},
      {"www-authenticate", "Www-Authenticate"},
      {"-x--y-", "-X--Y-"},
      {"bad name", "bad name"},
      {"x_y", "X_y"},
      {"ACCEPT", "Accept"},
      {"CONTENT-type é", "CONTENT-type é"},  // not a token: kept as it came, case and all
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(canonicalHeaderKey(in), want) << in;
    // Text already in place shows that the rewrite, and the fallback for names that are not
    // tokens, leave what precedes the name alone.
    std::string after = "text:";
    appendCanonicalHeaderKey(after, in);
    EXPECT_EQ(after, std::string("text:") + want) << in;
  }
}

TEST(httpHeaders, TokensAndValues) {
  EXPECT_TRUE(isToken("!#$%&'*+-.^_`|~09azAZ"));
  for (const char* bad : {"", "a b", "a:b", "a\"b", "a(b", "\xC3\xA9"}) EXPECT_FALSE(isToken(bad));
  // The two bytes of é, refused in a token above, pass in a value.
  EXPECT_TRUE(validHeaderValue("a\tb \xC3\xA9"));
  for (const char* bad : {"a\rb", "a\nb", "a\x01", "\x7f"}) EXPECT_FALSE(validHeaderValue(bad));
}

}  // namespace
}  // namespace net
