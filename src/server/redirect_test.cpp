#include "server/redirect.h"

#include <gtest/gtest.h>

namespace {

TEST(ServerRedirect, HttpsAddressOfARequest) {
  struct {
    const char* host;
    const char* target;
    unsigned port;
    int status;
    const char* location;
  } cases[] = {
      {"A.t.example", "/p?q", 443, 301, "https://a.t.example/p?q"},
      {"a.t.example:8080", "/", 8443, 301, "https://a.t.example:8443/"},
      {"t.example", "/", 443, 301, "https://t.example/"},
      {"x", "HTTP://a.t.example", 443, 301, "https://a.t.example/"},
      {"a.t.example", "http://b.t.example/x?y", 443, 301, "https://b.t.example/x?y"},
      {"evil.t.example.org", "/", 443, 404, ""},
      {"xt.example", "/", 443, 404, ""},
      {"[::1]:80", "/", 443, 404, ""},
      {"", "/", 443, 400, ""},
      {"a.t.example:", "/", 443, 400, ""},
      {"a.t.example\\@x", "/", 443, 400, ""},
      {"-a.t.example", "/", 443, 400, ""},
      {"[::1", "/", 443, 400, ""},
      {"a.t.example", "*", 443, 400, ""},
      {"a.t.example", "a.t.example:443", 443, 400, ""},
  };
  for (const auto& c : cases) {
    auto a = server::redirectFor(c.host, c.target, "t.example", c.port);
    EXPECT_EQ(a.status, c.status) << c.host << " " << c.target;
    EXPECT_EQ(a.location, c.location) << c.host << " " << c.target;
  }
}

}  // namespace
