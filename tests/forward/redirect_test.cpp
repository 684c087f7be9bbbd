// Redirects followed by the session's client.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "forward/forward_fixture.h"

using ::testing::ElementsAre;

namespace {

// /<prefix>1 .. /<prefix>N redirect each to the next; the one after answers "done".
void chain(peers::localApp& app, const std::string& prefix, int redirects) {
  for (int i = 1; i <= redirects; ++i) {
    app.route("/" + prefix + std::to_string(i),
              peers::localApp::redirect(302, "/" + prefix + std::to_string(i + 1)));
  }
  app.route("/" + prefix + std::to_string(redirects + 1), peers::localApp::text(200, "done"));
}

}  // namespace

TEST_F(forwardTest, NineRedirectsAreFollowedTheTenthFails) {
  chain(app, "ok", 9);
  auto w = forward(request("GET", "/ok1"));
  EXPECT_EQ(w.resp.StatusCode, 200);
  EXPECT_EQ(body(w.resp), "done");
  EXPECT_EQ(app.requests().size(), 10u);

  app.clear();
  chain(app, "no", 10);
  auto failed = forward(request("GET", "/no1"));
  EXPECT_EQ(failed.resp.StatusCode, 502);
  EXPECT_EQ(failed.resp.Error, "Get \"/no11\": stopped after 10 redirects");
  EXPECT_EQ(app.requests().size(), 10u);
  EXPECT_EQ(stats.errors.load(), 1u);
}

TEST_F(forwardTest, RedirectMethodAndBodyFollowTheStatus) {
  struct row {
    int status;
    std::string method;
    std::string next;  // request line method after the redirect
    std::string body;  // body sent after the redirect
  };
  const row rows[] = {
      {301, "POST", "GET", ""},
      {302, "PUT", "GET", ""},
      {303, "POST", "GET", ""},
      {302, "HEAD", "HEAD", ""},
      {303, "GET", "GET", ""},
      {307, "POST", "POST", "payload"},
      {308, "PATCH", "PATCH", "payload"},
      {307, "delete", "delete", "payload"},
  };
  app.route("/to", peers::localApp::text(200, "there"));
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.status) + " " + r.method);
    app.clear();
    app.route("/from", peers::localApp::redirect(r.status, "/to"));
    auto w = forward(request(r.method, "/from", {{"X-Keep", {"1"}}}, "payload"));
    EXPECT_EQ(w.resp.StatusCode, 200);
    auto seen = app.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].method, r.next);
    EXPECT_EQ(seen[1].body, r.body);
    EXPECT_EQ(seen[1].has("Content-Length"), !r.body.empty());
    EXPECT_THAT(seen[1].values("X-Keep"), ElementsAre("1"));
  }
}

TEST_F(forwardTest, CredentialsStayWithTheFirstHostAndRefererNamesThePreviousURL) {
  const std::string port = std::to_string(app.port());
  app.route("/same", peers::localApp::redirect(302, "/end"));
  app.route("/away", peers::localApp::redirect(302, "http://localhost:" + port + "/end"));
  protocol::HeaderMap header = {{"Authorization", {"Bearer t"}},
                                {"Cookie", {"c=1"}},
                                {"cookie", {"c=2"}},
                                {"Www-Authenticate", {"x"}},
                                {"X-Keep", {"1"}}};
  auto userURL = parse("http://u:p@127.0.0.1:" + port);

  forward(request("GET", "/same", header), userURL);
  forward(request("GET", "/away", header), userURL);
  forward(request("GET", "/same", {{"Referer", {"https://mine/"}}}));
  auto seen = app.requests();
  ASSERT_EQ(seen.size(), 6u);

  EXPECT_THAT(seen[1].values("Authorization"), ElementsAre("Bearer t"));
  EXPECT_THAT(seen[1].values("Cookie"), ElementsAre("c=1"));
  EXPECT_THAT(seen[1].values("Referer"), ElementsAre("http://127.0.0.1:" + port + "/same"))
      << "the previous URL without its user information";

  EXPECT_EQ(seen[3].values("Host"), std::vector<std::string>{"localhost:" + port});
  for (const char* dropped : {"Authorization", "Cookie", "cookie", "Www-Authenticate"}) {
    EXPECT_FALSE(seen[3].has(dropped)) << dropped;
  }
  EXPECT_THAT(seen[3].values("X-Keep"), ElementsAre("1"));
  EXPECT_THAT(seen[3].values("Referer"), ElementsAre("http://127.0.0.1:" + port + "/away"));

  EXPECT_THAT(seen[5].values("Referer"), ElementsAre("https://mine/"));
}

TEST_F(forwardTest, RedirectWithoutLocationIsAnOrdinaryAnswer) {
  app.route("/r", peers::localApp::text(302, "no location"));
  auto w = forward(request("GET", "/r"));
  EXPECT_EQ(w.resp.StatusCode, 302);
  EXPECT_EQ(body(w.resp), "no location");
  EXPECT_EQ(app.requests().size(), 1u);
}

TEST_F(forwardTest, TheRedirectLimitTextHidesAPasswordInTheLocation) {
  const std::string base = "http://u:hunter2@127.0.0.1:" + std::to_string(app.port());
  for (int i = 1; i <= 10; ++i) {
    app.route("/pw" + std::to_string(i),
              peers::localApp::redirect(302, base + "/pw" + std::to_string(i + 1)));
  }
  auto failed = forward(request("GET", "/pw1"));
  EXPECT_EQ(failed.resp.StatusCode, 502);
  EXPECT_EQ(failed.resp.Error, "Get \"http://u:***@127.0.0.1:" + std::to_string(app.port()) +
                                   "/pw11\": stopped after 10 redirects");

  app.route("/bad-location", peers::localApp::redirect(302, "http://u:hunter2@[::1/x"));
  auto unparsable = forward(request("GET", "/bad-location"));
  EXPECT_EQ(unparsable.resp.StatusCode, 502);
  EXPECT_THAT(unparsable.resp.Error,
              ::testing::HasSubstr("failed to parse Location header \"http://u:***@[::1/x\""));
  EXPECT_THAT(unparsable.resp.Error, ::testing::Not(::testing::HasSubstr("hunter2")));
}
