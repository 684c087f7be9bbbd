#include "net/url/url_resolve.h"

#include <gtest/gtest.h>

namespace net {
namespace {

TEST(resolveReference, ReadsLocationsAgainstTheCurrentURL) {
  auto base = parseURL("http://u:p@127.0.0.1:3000/a/b/c?q=1#f");
  ASSERT_TRUE(base);
  const std::pair<const char*, const char*> cases[] = {
      {"/x", "http://u:p@127.0.0.1:3000/x"},
      {"x", "http://u:p@127.0.0.1:3000/a/b/x"},
      {"../x?y=2", "http://u:p@127.0.0.1:3000/a/x?y=2"},
      {"../../../../x", "http://u:p@127.0.0.1:3000/x"},
      {"./", "http://u:p@127.0.0.1:3000/a/b/"},
      {"?z", "http://u:p@127.0.0.1:3000/a/b/c?z"},
      {"", "http://u:p@127.0.0.1:3000/a/b/c?q=1#f"},
      {"#g", "http://u:p@127.0.0.1:3000/a/b/c?q=1#g"},
      {"//other:1/p", "http://other:1/p"},
      {"https://h/a/./b/../c", "https://h/a/c"},
      {"/a%2Fb/c", "http://u:p@127.0.0.1:3000/a%2Fb/c"},
      {"/sp ace", "http://u:p@127.0.0.1:3000/sp%20ace"},
  };
  for (const auto& [ref, want] : cases) {
    auto got = resolveReference(*base, ref);
    ASSERT_TRUE(got) << ref << ": " << got.error().text;
    EXPECT_EQ(got->string(), want) << ref;
  }
  auto bad = resolveReference(*base, "/x%zz");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, R"(parse "/x%zz": invalid URL escape "%zz")");
}

}  // namespace
}  // namespace net
