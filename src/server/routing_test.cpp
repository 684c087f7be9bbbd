#include "server/routing.h"

#include <gtest/gtest.h>

#include "server/tunnels.h"

namespace {

TEST(ServerRouting, SubdomainFromHost) {
  struct {
    const char* host;
    std::optional<std::string> subdomain;
  } cases[] = {
      {"demo.tunnel.example.com", "demo"},
      {"Demo.Tunnel.Example.COM:8080", "demo"},
      {"demo.tunnel.example.com.", "demo"},
      {"a.b.tunnel.example.com", "a"},  // the first label counts
      {"tunnel.example.com", std::nullopt},
      {".tunnel.example.com", std::nullopt},
      {"demo.other.com", std::nullopt},
      {"demotunnel.example.com", std::nullopt},
      {"-x.tunnel.example.com", std::nullopt},
      {"127.0.0.1:8080", std::nullopt},
      {"[::1]:8080", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(server::subdomainOf(c.host, "tunnel.example.com"), c.subdomain) << c.host;
}

TEST(ServerRouting, Labels) {
  EXPECT_TRUE(server::validLabel("k3f9a01c"));
  EXPECT_TRUE(server::validLabel("my-App"));
  EXPECT_TRUE(server::validLabel(std::string(63, 'a')));
  // The last one is not ASCII, so its bytes fall outside the accepted ranges.
  for (auto bad : {"", "-a", "a-", "a.b", "a_b", "a b", "é"})
    EXPECT_FALSE(server::validLabel(bad)) << bad;
  EXPECT_FALSE(server::validLabel(std::string(64, 'a')));
}

TEST(ServerRouting, WhichSideOfTheSharedPort) {
  struct {
    const char* host;
    const char* target;
    bool tunnel;
  } cases[] = {
      {"t.example", "/connect?token=x&subdomain=a", true},
      {"127.0.0.1:7001", "/connect", true},  // a proxy that passes its own address
      {"", "/prefix/connect?subdomain=a", true},
      {"a.t.example", "/connect?token=x&subdomain=a", false},  // a subdomain: visitors'
      {"A.T.EXAMPLE:443", "/connect", false},
      {"t.example", "/", false},
      {"t.example", "/connects", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(server::isTunnelRequest(c.host, c.target, "t.example"), c.tunnel)
        << c.host << " " << c.target;
}

TEST(ServerRouting, ConnectTarget) {
  // Covers a space from "+", an escaped "&" that must not split the query, and a two-byte UTF-8
  // letter.
  auto r = server::parseConnectTarget("/connect?token=a+b%26c%2F%C3%A9&subdomain=demo");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->token, "a b&c/\xC3\xA9");
  EXPECT_EQ(r->subdomain, "demo");
  // A path before /connect and the other key order are accepted, and an empty subdomain comes back
  // as an empty string.
  auto based = server::parseConnectTarget("/base/connect?subdomain=&token=t");
  ASSERT_TRUE(based);
  EXPECT_EQ(based->token, "t");
  EXPECT_EQ(based->subdomain, "");
  EXPECT_FALSE(server::parseConnectTarget("/"));
  EXPECT_FALSE(server::parseConnectTarget("/connected?token=t"));
}

struct fakeTunnel : server::tunnel {
  using tunnel::tunnel;
  void send(std::shared_ptr<const std::string>) override {}
  void goAway() override {}
  void abandon(const std::string&, std::shared_ptr<const std::string>) override {}
};

TEST(ServerRouting, RegistryHoldsOneTunnelPerSubdomain) {
  server::tunnelRegistry registry;
  auto first = std::make_shared<fakeTunnel>("demo");
  auto second = std::make_shared<fakeTunnel>("demo");
  EXPECT_TRUE(registry.claim(first));
  EXPECT_FALSE(registry.claim(second));
  registry.release(*second);  // not the holder: no effect
  EXPECT_EQ(registry.find("demo"), first);
  registry.release(*first);
  EXPECT_EQ(registry.find("demo"), nullptr);
  EXPECT_TRUE(registry.claim(second));
}

TEST(ServerRouting, EachRequestEndsOnce) {
  fakeTunnel t("demo");
  std::vector<std::string> ends;
  auto record = [&](std::string id) {
    return [&ends, id](server::tunnelAnswer a) { ends.push_back(id + (a.answered ? "+" : "-")); };
  };
  ASSERT_TRUE(t.expect("1", record("1")));
  ASSERT_TRUE(t.expect("2", record("2")));
  ASSERT_TRUE(t.expect("3", record("3")));
  auto one = t.take("1");
  ASSERT_TRUE(one);
  server::tunnelAnswer answered;
  answered.answered = true;
  (*one)(std::move(answered));
  EXPECT_FALSE(t.take("1"));  // a second answer for 1 finds nobody
  EXPECT_TRUE(t.take("2"));   // given up (time limit): never called
  t.endPending();
  EXPECT_EQ(ends, (std::vector<std::string>{"1+", "3-"}));
  EXPECT_FALSE(t.expect("4", record("4")));
}

}  // namespace
