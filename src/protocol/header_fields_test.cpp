#include "protocol/header_fields.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "protocol/messages.h"

namespace {

using protocol::headerFields;
using protocol::HeaderMap;
using fieldList = std::vector<std::pair<std::string, std::string>>;

headerFields fieldsOf(const fieldList& list) {
  headerFields f;
  for (const auto& [name, value] : list) f.add(name, value);
  return f;
}

// The fields' own JSON must be what the message encoder writes for the same header as a map.
void expectJSONAsTheMapGives(const headerFields& f) {
  std::string direct, viaMap;
  f.appendJSON(direct);
  protocol::appendHeader(viaMap, f.toMap());
  EXPECT_EQ(direct, viaMap);
}

TEST(headerFields, JSONIsWhatTheMapWouldGive) {
  const fieldList cases[] = {
      {},
      {{"Server", "nginx"}, {"Date", "Thu, 31 Dec 2026 20:16:52 GMT"}, {"Etag", "\"6789-400\""}},
      {{"Set-Cookie", "a"}, {"X-A", "1"}, {"Set-Cookie", "b"}, {"set-cookie", "c"}},
      {{"X-Empty", ""}, {"X-Html", "<a href=\"x\">&</a>"}, {"X-Ctl", "a\x01z"}},
      {{"X-Utf8", "caf\xc3\xa9"}, {"X-Bad", "\xff\xfe"}, {"X-Sep", "\xe2\x80\xa8"}},
      {{"Bad Name", "kept as spelled"}, {"bad name", "too"}, {"a", "z"}, {"A", "y"}},
  };
  for (const auto& c : cases) expectJSONAsTheMapGives(fieldsOf(c));

  // Many fields, past those put in order in place, drawn from few names.
  std::mt19937 rng(11);
  const std::string names[] = {"Via", "via", "X-B", "x-a", "Set-Cookie", "Link", "A", "z"};
  for (int round = 0; round < 200; ++round) {
    fieldList list;
    for (auto n = rng() % 80; n > 0; --n) {
      list.emplace_back(names[rng() % std::size(names)], std::to_string(rng() % 1000));
    }
    expectJSONAsTheMapGives(fieldsOf(list));
  }
}

TEST(headerFields, AMapComesBackWholeEmptyListsIncluded) {
  const HeaderMap m{{"A", {}}, {"Set-Cookie", {"b=2", "a=1"}}, {"a", {""}}};
  const headerFields f(m);
  EXPECT_EQ(f.toMap(), m);
  EXPECT_TRUE(f.contains("A"));
  EXPECT_EQ(f.values("A"), std::vector<std::string>{});
  EXPECT_EQ(f.values("Set-Cookie"), (std::vector<std::string>{"b=2", "a=1"}));
  EXPECT_FALSE(f.contains("set-cookie"));  // names are matched as written
  std::string json;
  f.appendJSON(json);
  EXPECT_EQ(json, R"({"A":[],"Set-Cookie":["b=2","a=1"],"a":[""]})");
}

}  // namespace
