// The dashboard of a live tunnel: status and counters follow what the session does.

#include <gtest/gtest.h>

#include "peers/local_app.h"
#include "peers/tunnel_server.h"
#include "support/dashboard_session.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// The arguments go into the JSON unescaped and unchecked: a quote in one would break the message,
// while a body that is not base64 still travels in a well-formed request.
std::string request(std::string_view id, std::string_view bodyB64) {
  return std::string(R"({"type":"request","id":")") + std::string(id) +
         R"(","method":"POST","host":"k3f9a01c.example.test","path":"/x","body_b64":")" +
         std::string(bodyB64) + R"("})";
}

TEST(DashboardTunnel, ShowsOnlineAndCountsForwardedRequests) {
  peers::localApp app;
  testTunnelServer server;
  dashboardSession dash(
      {"-subdomain", "k3f9a01c", "-server", server.url(), "-token", "t", app.url()});
  auto peer = server.accept(10s);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(dash.waitForText("online", 10s)) << dash.screenText();

  peer->sendText(request("1", "aGk="));
  // The space makes this body invalid base64, so the request fails in the client, yet it is still
  // answered; hence two messages are awaited below.
  peer->sendText(request("2", "not base64"));
  ASSERT_TRUE(peer->nextMessage(10s));
  ASSERT_TRUE(peer->nextMessage(10s));
  // The failed request counts in both ttl and err, and opn is back at 0 once both are answered.
  // The padding between the counters is part of the text searched for.
  ASSERT_TRUE(dash.waitForText("ttl 2        opn 0        err 1", 5s)) << dash.screenText();
  // A failed request raises err only; the error line belongs to the session.
  EXPECT_EQ(dash.screenText().find("Last error"), std::string::npos);

  dash.tmux().sendKeys({"q"});
  EXPECT_EQ(dash.waitForExit(), 0);
}

TEST(DashboardTunnel, DebugModeShowsWhyTheSessionEnded) {
  testTunnelServer server;
  dashboardSession dash({"-debug", "-subdomain", "k3f9a01c", "-server", server.url(), "-token",
                         "secret-token", "3000"});
  auto peer = server.accept(10s);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(dash.waitForText("online", 10s)) << dash.screenText();
  peer->close(1001, "restart");
  ASSERT_TRUE(dash.waitForText("Last error: websocket: close 1001 (going away): restart", 5s))
      << dash.screenText();
  EXPECT_NE(dash.screenText().find("reconnecting"), std::string::npos);
  // The next attempt clears the error again.
  ASSERT_TRUE(server.accept(10s));
  // The error is looked for only once the new session is up, since it stays drawn during the
  // reconnect pause.
  ASSERT_TRUE(dash.waitForText("online", 10s));
  EXPECT_EQ(dash.screenText().find("Last error"), std::string::npos);
  EXPECT_EQ(dash.screenText().find("secret-token"), std::string::npos);
}

}  // namespace
