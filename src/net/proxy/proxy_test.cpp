#include "net/proxy/proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace {

net::envLookup envOf(std::map<std::string, std::string> vars) {
  return [vars](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(Proxy, ChoiceFromEnvironment) {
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
    EXPECT_EQ(*p ? (*p)->string() : "", c.want)
        << c.host << " " << (c.env.empty() ? "" : c.env.begin()->second);
  }
}

}  // namespace
