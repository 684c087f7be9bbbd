#include "pelorin/header_json.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "protocol/messages.h"

namespace {

using fieldList = std::vector<std::pair<std::string, std::string>>;

net::headFields fieldsOf(const fieldList& list) {
  net::headFields f;
  for (const auto& [name, value] : list) f.add(name, value);
  return f;
}

// The fields' own JSON must be what the message encoder writes for the same header as a map.
void expectJSONAsTheMapGives(const net::headFields& f) {
  std::string direct, viaMap;
  appendHeaderJSON(direct, f);
  protocol::appendHeader(viaMap, f.toMap());
  EXPECT_EQ(direct, viaMap);
}

TEST(headerJSON, IsWhatTheMapWouldGive) {
  const fieldList cases[] = {
      {},
      {{"server", "nginx"}, {"date", "Thu, 31 Dec 2026 20:16:52 GMT"}, {"ETag", "\"6789-400\""}},
      {{"Set-Cookie", "a"}, {"X-A", "1"}, {"set-cookie", "b"}, {"SET-COOKIE", "c"}},
      {{"X-Empty", ""}, {"x-html", "<a href=\"x\">&</a>"}, {"X-Ctl", "a\x01z"}},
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

}  // namespace
