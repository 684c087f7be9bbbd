#include "net/proxy/proxy_env.h"

#include <gtest/gtest.h>

namespace net {
namespace {

TEST(proxyEnv, ChoosesByScheme) {
  proxyEnv env("proxy:3128", "https://secure:8443", "");
  EXPECT_EQ(env.proxyFor("http", "example.com", "80"), "http://proxy:3128");
  EXPECT_EQ(env.proxyFor("https", "example.com", "443"), "https://secure:8443");
  EXPECT_EQ(proxyEnv("", "", "").proxyFor("http", "example.com", "80"), "");
  EXPECT_EQ(proxyEnv("socks5://s:1080", "", "").proxyFor("http", "a.b", "80"), "socks5://s:1080");
}

TEST(proxyEnv, LoopbackAndLocalhostAreAlwaysDirect) {
  proxyEnv env("http://proxy:3128", "http://proxy:3128", "");
  for (const char* host : {"localhost", "LocalHost", "127.0.0.1", "127.9.9.9", "::1"}) {
    EXPECT_EQ(env.proxyFor("http", host, "3000"), "") << host;
    EXPECT_EQ(env.proxyFor("https", host, "3000"), "") << host;
  }
  EXPECT_EQ(env.proxyFor("http", "10.0.0.1", "80"), "http://proxy:3128");
}

TEST(proxyEnv, NoProxyEntries) {
  proxyEnv env(
      "http://p:1", "",
      " example.com, .sub.org,10.0.0.0/8,192.168.1.5,host.net:8080,*.star.io,[2001:db8::1]:80");
  struct row {
    const char* host;
    const char* port;
    bool direct;
  };
  const row rows[] = {
      {"example.com", "80", true}, {"www.example.com", "80", true}, {"notexample.com", "80", false},
      {"sub.org", "80", false},    {"a.sub.org", "80", true},       {"10.1.2.3", "80", true},
      {"11.1.2.3", "80", false},   {"192.168.1.5", "80", true},     {"192.168.1.6", "80", false},
      {"host.net", "8080", true},  {"host.net", "80", false},       {"a.star.io", "80", true},
      {"EXAMPLE.COM", "80", true}, {"2001:db8::1", "80", true},     {"2001:db8::1", "81", false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(env.proxyFor("http", r.host, r.port).empty(), r.direct) << r.host << ":" << r.port;
  }
  EXPECT_EQ(proxyEnv("http://p:1", "", "*").proxyFor("http", "example.com", "80"), "");
}

}  // namespace
}  // namespace net
