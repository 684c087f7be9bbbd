/*
 * Checks a curlHeaderList in both forms it can be read: as curl_slist nodes, and as the bytes of a
 * request head.
 */
#include "net/http/curl_header_list.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace net {
namespace {

std::vector<std::string> lines(const curlHeaderList& list) {
  std::vector<std::string> out;
  for (const curl_slist* n = list.get(); n != nullptr; n = n->next) out.emplace_back(n->data);
  return out;
}

TEST(curlHeaderList, KeepsEveryLineInOrder) {
  curlHeaderList list;
  EXPECT_EQ(list.get(), nullptr);
  list.add("Host", "127.0.0.1:3000");
  // Only blanks, so the value trims to nothing: the node reads "X-Empty;" while the wire carries
  // "X-Empty:".
  list.add("X-Empty", "  ");
  list.add("x-CuStOm", " padded\t");
  // Counts in size and stands in the list, but adds no wire bytes: the other three lines make 22 +
  // 10 + 18 = 50.
  list.addLine("Accept:");
  EXPECT_TRUE(list.ok());
  EXPECT_EQ(list.size(), 4u);
  const std::string wire = "Host: 127.0.0.1:3000\r\nX-Empty:\r\nx-CuStOm: padded\r\n";
  EXPECT_EQ(list.wireBytes(), wire.size());
  std::string head = "GET / HTTP/1.1\r\n";
  list.appendWire(head);
  EXPECT_EQ(head, "GET / HTTP/1.1\r\n" + wire);
  EXPECT_EQ(lines(list), (std::vector<std::string>{"Host: 127.0.0.1:3000", "X-Empty;",
                                                   "x-CuStOm: padded", "Accept:"}));
}

TEST(curlHeaderList, ManyLinesAllArriveInOrder) {
  constexpr int n = 100000;
  curlHeaderList list;
  for (int i = 0; i < n; ++i) list.add("X-N", std::to_string(i));
  ASSERT_TRUE(list.ok());
  auto all = lines(list);
  ASSERT_EQ(all.size(), std::size_t{n});
  EXPECT_EQ(list.size(), std::size_t{n});
  // Samples 11 lines, from 0 to 99730; the last line is checked on its own.
  for (int i = 0; i < n; i += 9973) EXPECT_EQ(all[i], "X-N: " + std::to_string(i));
  EXPECT_EQ(all.back(), "X-N: " + std::to_string(n - 1));
}

}  // namespace
}  // namespace net
