#include "net/proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace {

// The lambda holds its own copy of the map, so the lookup outlives the argument; a missing name
// reads as "", like an unset variable.
net::envLookup envOf(std::map<std::string, std::string> vars) {
  return [vars](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(Proxy, ChoiceFromEnvironment) {
  // With both spellings set, the upper-case one wins. An ftp proxy is returned too, since the
  // scheme is not judged here.
  const struct {
    std::map<std::string, std::string> env;
    bool tls;
    std::string host, want;  // want: the proxy URL, or "" for direct
  } cases[] = {
      {{{"HTTP_PROXY", "http://p:1"}}, false, "tunnel.test", "http://p:1"},
      {{{"http_proxy", "http://p:2"}}, false, "tunnel.test", "http://p:2"},
      {{{"HTTP_PROXY", "http://p:1"}, {"http_proxy", "http://p:2"}},
       false,
       "tunnel.test",
       "http://p:1"},
      {{{"HTTP_PROXY", "http://p:1"}}, true, "tunnel.test", ""},
      {{{"HTTPS_PROXY", "socks5://u:pw@p:1080"}}, true, "tunnel.test", "socks5://u:pw@p:1080"},
      {{{"HTTP_PROXY", "p:3128"}}, false, "tunnel.test", "http://p:3128"},
      {{{"HTTP_PROXY", "10.0.0.1:3128"}}, false, "tunnel.test", "http://10.0.0.1:3128"},
      {{{"HTTP_PROXY", "ftp://p:1"}}, false, "tunnel.test", "ftp://p:1"},
      {{{"HTTP_PROXY", "http://p:1"}}, false, "localhost", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, false, "LocalHost", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, false, "127.0.0.1", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, false, "127.8.9.1", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, false, "::1", ""},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "tunnel.test"}}, false, "tunnel.test", ""},
      {{{"HTTP_PROXY", "http://p:1"}, {"no_proxy", "other, .test"}}, false, "tunnel.test", ""},
      {{}, false, "tunnel.test", ""},
  };
  for (const auto& c : cases) {
    auto p = net::proxyFor(c.tls, c.host, "7000", envOf(c.env));
    ASSERT_TRUE(p) << c.host << ": " << p.error().text;
    // p holds an optional, and an empty one means direct. string() writes the password out, so the
    // socks5 row compares it unmasked.
    EXPECT_EQ(*p ? (*p)->string() : "", c.want)
        << c.host << " " << (c.env.empty() ? "" : c.env.begin()->second);
  }
}

TEST(Proxy, NoProxyList) {
  const struct {
    std::string list, host, port;
    bool covered;
  } cases[] = {
      {"*", "a.b", "1", true},
      {"example.com", "example.com", "80", true},
      {"example.com", "api.example.com", "80", true},
      {".example.com", "example.com", "80", false},
      {".example.com", "api.example.com", "80", true},
      {"*.example.com", "api.example.com", "80", true},
      {"example.com", "badexample.com", "80", false},
      {"example.com:7000", "example.com", "7000", true},
      {"example.com:7000", "example.com", "80", false},
      {"EXAMPLE.com", "example.COM", "80", true},
      {"10.0.0.0/8", "10.1.2.3", "80", true},
      {"10.0.0.0/8", "11.1.2.3", "80", false},
      {"192.168.1.5", "192.168.1.5", "80", true},
      {"[2001:db8::1]:80", "2001:db8::1", "80", true},
      {"a, b ,c", "b", "80", true},
      {"", "a", "80", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(net::noProxyCovers(c.list, c.host, c.port), c.covered) << c.list << " / " << c.host;
  }
}

}  // namespace
