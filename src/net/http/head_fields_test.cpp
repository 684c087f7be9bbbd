/*
 * Checks that names are made canonical when added but compared exactly when looked up, and that
 * dropping and clearing remove what they should.
 */
#include "net/http/head_fields.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace net {
namespace {

using fieldList = std::vector<std::pair<std::string, std::string>>;

headFields fieldsOf(const fieldList& list) {
  headFields f;
  for (const auto& [name, value] : list) f.add(name, value);
  return f;
}

TEST(headFields, LooksUpAndDropsByCanonicalName) {
  auto f = fieldsOf({{"content-length", "5"},
                     {"X-A", "1"},
                     {"Content-Length", "5"},
                     {"transfer-encoding", "chunked"}});
  EXPECT_EQ(f.first("Content-Length"), "5");
  // The field was added in this spelling, yet only the canonical one finds it.
  EXPECT_EQ(f.first("content-length"), std::nullopt);
  std::vector<std::string_view> lengths;
  f.eachValue("Content-Length", [&](std::string_view v) { lengths.push_back(v); });
  EXPECT_EQ(lengths, (std::vector<std::string_view>{"5", "5"}));
  f.drop("Transfer-Encoding");
  f.drop("Content-Length");
  // X-A lay between the dropped fields, so this also shows that its offsets still point at its
  // text.
  EXPECT_EQ(f.toMap(), (headerMap{{"X-A", {"1"}}}));
  f.clear();
  EXPECT_TRUE(f.empty());
  EXPECT_EQ(f.first("X-A"), std::nullopt);
}

}  // namespace
}  // namespace net
