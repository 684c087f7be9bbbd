// Access control per token as visitors meet it: basic auth, allow-lists over IPv4 and IPv6, and
// the visitor's address as trusted proxies tell it.

#include <gtest/gtest.h>

#include <csignal>

#include "peers/local_app.h"
#include "server/server_harness.h"
#include "text/base64.h"

namespace {

using namespace server_tests;
using testing_support::childProcess;

// "open sesame", as mkpasswd -m yescrypt writes it.
const std::string annHash =
    "$y$j9T$oCAya1/DD.buXfpPQ4aql/$SU7kvsCJLWBJevRRN8RqCe/h6FYawLPcXocM47J9Zt1";

std::optional<httpAnswer> get(int port, std::string_view host, std::string_view extra = "",
                              bool ipv6 = false) {
  httpConnection c(port, ipv6);
  if (!c.connected() || !c.send(requestText("GET", "/", host, extra))) return std::nullopt;
  return c.read(10s);
}

int status(const std::optional<httpAnswer>& a) {
  return a ? a->status : 0;
}

// A server with its clients online, each "TOKEN SUBDOMAIN", all forwarding to app.
struct servedTunnels {
  std::unique_ptr<serverProcess> server;
  std::vector<std::unique_ptr<childProcess>> clients;

  servedTunnels(const std::string& tokens, std::vector<std::string> flags,
                const std::vector<std::pair<std::string, std::string>>& tunnels,
                const peers::localApp& app) {
    server = std::make_unique<serverProcess>(tokens, std::move(flags));
    if (!server->started()) return;
    for (const auto& [token, subdomain] : tunnels) {
      clients.push_back(startClient(*server, token, subdomain, app.url()));
      if (!server->waitForLog("tunnel online: " + subdomain)) return;
    }
  }
};

TEST(VisitorAccess, BasicAuthRightWrongAndMissing) {
  peers::localApp app;
  servedTunnels s("open\nguarded auth=ann:" + annHash + "\n", {},
                  {{"guarded", "private"}, {"open", "public"}}, app);
  ASSERT_TRUE(s.server->waitForLog("tunnel online: public")) << s.server->log();
  const int port = s.server->publicPort();
  const std::string right =
      "Authorization: Basic " + text::base64Encode("ann:open sesame") + "\r\n";
  const std::string wrong = "Authorization: Basic " + text::base64Encode("ann:open") + "\r\n";

  auto missing = get(port, "private.t.example");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 401);
  EXPECT_EQ(missing->header("WWW-Authenticate"),
            "Basic realm=\"private.t.example\", charset=\"UTF-8\"");
  EXPECT_EQ(status(get(port, "private.t.example", wrong)), 401);
  EXPECT_TRUE(app.requests().empty());

  // Twice: the second is answered from the login cache.
  for (int i = 0; i < 2; ++i) {
    auto ok = get(port, "private.t.example", right + "X-Kept: yes\r\n");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
  }
  ASSERT_EQ(app.requests().size(), 2u);
  EXPECT_FALSE(app.requests()[0].has("Authorization"));  // consumed by the tunnel
  EXPECT_EQ(app.requests()[0].header("X-Kept"), "yes");

  // A tunnel without basic auth passes the app's own Authorization on.
  EXPECT_EQ(status(get(port, "public.t.example", wrong)), 200);
  EXPECT_EQ(app.requests().back().header("Authorization"),
            "Basic " + text::base64Encode("ann:open"));

  EXPECT_TRUE(s.server->waitForLog("private 127.0.0.1 - - ["));
  EXPECT_TRUE(s.server->waitForLog("\"GET / HTTP/1.1\" 401"));
  auto m = fetch(s.server->metricsPort(), "GET", "/metrics", "127.0.0.1");
  ASSERT_TRUE(m);
  EXPECT_NE(m->body.find("pelorin_errors_total{cause=\"unauthorized\"} 2\n"), std::string::npos)
      << m->body;

  // A reload that adds a user applies to the tunnels already online.
  s.server->writeTokens("open auth=ann:" + annHash + "\nguarded\n");
  s.server->process().signal(SIGHUP);
  ASSERT_TRUE(s.server->waitForLog("tokens reloaded"));
  EXPECT_EQ(status(get(port, "public.t.example")), 401);
  EXPECT_EQ(status(get(port, "private.t.example")), 200);
}

// 127.0.0.1 and ::1 are both loopback: one server listens on each, with the same tokens.
TEST(VisitorAccess, AllowListsOverIpv4AndIpv6) {
  peers::localApp app;
  const std::string tokens = "four allow=127.0.0.0/8\nsix allow=::1\n";
  const std::vector<std::pair<std::string, std::string>> tunnels = {{"four", "four"},
                                                                    {"six", "six"}};
  servedTunnels v4(tokens, {}, tunnels, app);
  ASSERT_TRUE(v4.server->waitForLog("tunnel online: six")) << v4.server->log();
  servedTunnels v6(tokens, {"-public-listen", "[::1]:0"}, tunnels, app);
  ASSERT_TRUE(v6.server->waitForLog("tunnel online: six")) << v6.server->log();
  ASSERT_NE(v6.server->publicPort(), 0) << v6.server->log();

  EXPECT_EQ(status(get(v4.server->publicPort(), "four.t.example")), 200);
  auto refused = get(v4.server->publicPort(), "six.t.example");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_NE(refused->body.find("127.0.0.1"), std::string::npos) << refused->body;
  EXPECT_EQ(status(get(v6.server->publicPort(), "six.t.example", "", true)), 200);
  EXPECT_EQ(status(get(v6.server->publicPort(), "four.t.example", "", true)), 403);
  EXPECT_TRUE(v6.server->waitForLog("four ::1 - - ["));
  auto m = fetch(v4.server->metricsPort(), "GET", "/metrics", "127.0.0.1");
  ASSERT_TRUE(m);
  EXPECT_NE(m->body.find("pelorin_errors_total{cause=\"forbidden\"} 1\n"), std::string::npos)
      << m->body;
}

// Behind a trusted proxy the visitor is who X-Forwarded-For names, for the app, the access log
// and the allow-list; from anyone else the header is only passed on as a claim.
TEST(VisitorAccess, ForwardedForFromTrustedProxiesOnly) {
  peers::localApp app;
  const std::string tokens = "open\nnear allow=198.51.100.0/24\n";
  const std::vector<std::pair<std::string, std::string>> tunnels = {{"open", "demo"},
                                                                    {"near", "near"}};
  servedTunnels trusting(tokens, {"-trusted-proxies", "127.0.0.1, 10.0.0.0/8"}, tunnels, app);
  ASSERT_TRUE(trusting.server->waitForLog("tunnel online: near")) << trusting.server->log();
  servedTunnels wary(tokens, {}, tunnels, app);
  ASSERT_TRUE(wary.server->waitForLog("tunnel online: near")) << wary.server->log();

  const std::string proxied =
      "X-Forwarded-For: 6.6.6.6, 198.51.100.7\r\nX-Forwarded-For: 10.1.1.1\r\n"
      "X-Forwarded-Proto: https\r\n";
  EXPECT_EQ(status(get(trusting.server->publicPort(), "demo.t.example", proxied)), 200);
  auto seen = app.requests().back();
  EXPECT_EQ(seen.header("X-Forwarded-For"), "6.6.6.6, 198.51.100.7");
  EXPECT_EQ(seen.header("X-Forwarded-Proto"), "https");
  EXPECT_TRUE(trusting.server->waitForLog("demo 198.51.100.7 - - ["));
  EXPECT_EQ(status(get(trusting.server->publicPort(), "near.t.example", proxied)), 200);
  EXPECT_EQ(status(get(trusting.server->publicPort(), "near.t.example",
                       "X-Forwarded-For: 198.51.100.7, 203.0.113.1\r\n")),
            403);

  EXPECT_EQ(status(get(wary.server->publicPort(), "demo.t.example", proxied)), 200);
  seen = app.requests().back();
  EXPECT_EQ(seen.header("X-Forwarded-For"), "6.6.6.6, 198.51.100.7, 10.1.1.1, 127.0.0.1");
  // Proto from a loopback peer is believed, as before this setting.
  EXPECT_EQ(seen.header("X-Forwarded-Proto"), "https");
  EXPECT_EQ(wary.server->log().find("198.51.100.7 - - ["), std::string::npos);
  EXPECT_EQ(status(get(wary.server->publicPort(), "near.t.example", proxied)), 403);
}

}  // namespace
