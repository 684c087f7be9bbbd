/*
 * Checks how address blocks are parsed, which addresses they hold, and how comma-separated lists
 * of them are read. A table pairs a block with an address and the expected answer. A second test
 * feeds malformed blocks, then good and bad lists, down to the wording of the error.
 */
#include "server/cidr.h"

#include <gtest/gtest.h>

namespace {

TEST(ServerCidr, BlocksContainTheirAddresses) {
  struct {
    const char* block;
    const char* address;
    bool inside;
  } cases[] = {
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.0.2.128/25", "192.0.2.200", true},
      {"192.0.2.128/25", "192.0.2.127", false},
      {"192.0.2.7", "192.0.2.7", true},  // a bare address is the full prefix
      {"192.0.2.7", "192.0.2.8", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},  // IPv4's /0 holds no IPv6 address
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"2001:db8::/127", "2001:db8::1", true},
      {"::1", "::1", true},
      {"::1", "::2", false},
      {"::/0", "2001:db8::1", true},
      // The v4-mapped form of a visitor on a dual-stack socket is its IPv4 address.
      {"127.0.0.0/8", "::ffff:127.0.0.1", true},
      {"::ffff:192.0.2.0/120", "192.0.2.99", true},
      {"::ffff:192.0.2.0/120", "192.0.3.1", false},
      {"127.0.0.1", "::1", false},
  };
  for (const auto& c : cases) {
    auto block = server::cidrBlock::parse(c.block);
    ASSERT_TRUE(block) << c.block << ": " << block.error().text;
    auto address = server::parseIp(c.address);
    ASSERT_TRUE(address) << c.address;
    EXPECT_EQ(block->contains(*address), c.inside) << c.block << " " << c.address;
  }
}

TEST(ServerCidr, BadBlocksAndLists) {
  for (const char* bad :
       {"", "10.0.0.0/", "10.0.0.0/33", "10.0.0.0/-1", "10.0.0.0/8x", "2001:db8::/129",
        "10.0.0.1/8", "host.example", "10.0.0", "1.2.3.4:80", "fe80::1%eth0", "[::1]"}) {
    EXPECT_FALSE(server::cidrBlock::parse(bad)) << bad;
  }
  auto list = server::parseCidrList(" 10.0.0.0/8 , ::1,192.0.2.0/24");
  ASSERT_TRUE(list) << list.error().text;
  ASSERT_EQ(list->size(), 3u);
  // A bare address gains its full prefix length in text form.
  EXPECT_EQ((*list)[1].text(), "::1/128");
  EXPECT_TRUE(server::anyContains(*list, *server::parseIp("192.0.2.1")));
  EXPECT_FALSE(server::anyContains(*list, *server::parseIp("::2")));
  EXPECT_TRUE(server::parseCidrList("")->empty());
  // One bad entry fails the whole list, and the error quotes that entry.
  auto bad = server::parseCidrList("10.0.0.0/8,nonsense");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "bad address block \"nonsense\": not an IPv4 or IPv6 address");
}

}  // namespace
