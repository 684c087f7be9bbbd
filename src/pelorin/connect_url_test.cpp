#include "pelorin/connect_url.h"

#include <gtest/gtest.h>

namespace {

TEST(ConnectURL, TrailingSlashesAndEscaping) {
  const struct {
    std::string server, token, subdomain, want;
  } cases[] = {
      {"ws://h:7000///", "t", "s", "ws://h:7000/connect?token=t&subdomain=s"},
      {"ws://h:7000/base/", "t", "s", "ws://h:7000/base/connect?token=t&subdomain=s"},
      {"wss://h", "a b&c/\xc3\xa9", "", "wss://h/connect?token=a+b%26c%2F%C3%A9&subdomain="},
      {"ws://h", "-._~AZaz09", "k3f9a01c", "ws://h/connect?token=-._~AZaz09&subdomain=k3f9a01c"},
      {"ws://h", "%+?=#", "x y", "ws://h/connect?token=%25%2B%3F%3D%23&subdomain=x+y"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(connectURL(c.server, c.token, c.subdomain), c.want) << c.server;
  EXPECT_EQ(beforeQuery("ws://h/connect?token=secret"), "ws://h/connect");
}

}  // namespace
