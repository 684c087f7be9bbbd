// A real browser as the visitor: headless chromium loads pages through pelorin-server's public
// side and the pelorin client to a local app, all on loopback, and reports what its scripts saw.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "browser/stream_app.h"
#include "peers/local_app.h"
#include "server/server_harness.h"
#include "support/browser.h"
#include "support/ports.h"

namespace {

using namespace server_tests;
using testing_support::childProcess;
using testing_support::headlessBrowser;
namespace json = boost::json;

// A page the tests serve from tests/browser/pages.
std::string page(const std::string& name) {
  std::ifstream in(std::string(PELORIN_BROWSER_PAGES) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The member at a path of keys ("hello.status") as JSON text, "<missing>" when absent.
std::string field(const json::value& v, std::string_view path) {
  const json::value* cur = &v;
  while (!path.empty()) {
    const std::size_t dot = path.find('.');
    auto* o = cur->if_object();
    cur = o ? o->if_contains(path.substr(0, dot)) : nullptr;
    if (!cur) return "<missing>";
    path = dot == std::string_view::npos ? "" : path.substr(dot + 1);
  }
  return json::serialize(*cur);
}

struct BrowserFixture : ::testing::Test {
  std::unique_ptr<headlessBrowser> browser;

  void SetUp() override {
    browser = std::make_unique<headlessBrowser>();
    if (browser->started()) return;
    if (testing_support::browserRequired()) FAIL() << browser->whyNot();
    GTEST_SKIP() << browser->whyNot();
  }
};

// The harness itself: what a failing page reports, and nothing left behind.
using HeadlessBrowser = BrowserFixture;

TEST_F(HeadlessBrowser, ReportsFailuresClearlyAndLeavesNothingBehind) {
  const std::string refused =
      "http://127.0.0.1:" + std::to_string(testing_support::unusedLoopbackPort()) + "/";
  auto r = browser->load(refused, 20s);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("ERR_CONNECTION_REFUSED"), std::string::npos) << r.error().text;

  ASSERT_TRUE(browser->load("about:blank", 20s)) << browser->log();
  EXPECT_EQ(browser->evaluate("({a: [1, 'x'], b: null})", 10s), R"({"a":[1,"x"],"b":null})");
  EXPECT_EQ(browser->evaluate("Promise.resolve(6 * 7)", 10s), "42");
  EXPECT_EQ(browser->evaluate("undefined", 10s), "undefined");
  for (auto bad : {"throw new Error('boom')", "Promise.reject(new Error('boom'))"}) {
    auto e = browser->evaluate(bad, 10s);
    ASSERT_FALSE(e) << bad;
    EXPECT_NE(e.error().text.find("Error: boom"), std::string::npos) << e.error().text;
  }
  ASSERT_TRUE(browser->evaluate("console.log('from the page', 7)", 10s));
  EXPECT_NE(browser->log().find("console.log: from the page 7"), std::string::npos)
      << browser->log();
  auto late = browser->evaluate("new Promise(() => {})", 300ms);
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().text.find("no answer in time"), std::string::npos) << late.error().text;

  const int pid = browser->pid();
  const std::string dir = browser->dir();
  browser.reset();
  EXPECT_FALSE(testing_support::processGroupRunning(pid)) << "a process of the browser runs on";
  EXPECT_EQ(testing_support::processesNaming(dir), std::vector<int>{});
  EXPECT_FALSE(std::filesystem::exists(dir)) << dir;
}

// What streams.html reports when its WebSocket echoed every message and its EventSource got
// every event.
::testing::AssertionResult streamsPageWorked(const Result<std::string>& text) {
  if (!text) return ::testing::AssertionFailure() << text.error().text;
  const std::string expected =
      R"({"webSocket":{"messages":["hello","binary 0,1,127,128,255","big text"],)"
      R"("closeCode":1000,"clean":true},"eventSource":{"events":["one","two","three"]}})";
  if (*text != expected) {
    return ::testing::AssertionFailure() << "the page reported " << *text << "\nnot " << expected;
  }
  return ::testing::AssertionSuccess();
}

// The streams page and its app without the tunnel: what the browser's WebSocket and
// EventSource see when nothing is between them and the app.
using BrowserStreams = BrowserFixture;

TEST_F(BrowserStreams, TheStreamsPageWorksAgainstTheAppItself) {
  peers::streamApp app;
  app.page("/streams.html", page("streams.html"));
  ASSERT_TRUE(browser->load(app.url() + "/streams.html", 20s)) << browser->log();
  EXPECT_TRUE(streamsPageWorked(browser->evaluate("window.pageResult", 30s))) << browser->log();
  EXPECT_EQ(app.echoed(), 3);
  EXPECT_EQ(app.eventStreamsSent(), 1);
}

// pelorin-server for *.localhost (which the browser resolves to loopback); connect() puts a
// client online as "demo", forwarding to a local app.
struct BrowserThroughTheTunnel : BrowserFixture {
  std::unique_ptr<serverProcess> server;
  std::unique_ptr<childProcess> client;

  void SetUp() override {
    BrowserFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    server =
        std::make_unique<serverProcess>("good\n", std::vector<std::string>{"-domain", "localhost"});
    ASSERT_TRUE(server->started()) << server->log();
  }

  void connect(const std::string& localURL) {
    client = std::make_unique<childProcess>(std::vector<std::string>{
        testing_support::pelorinBinary(), "-plain", "-server", server->tunnelURL(), "-token",
        "good", "-subdomain", "demo", "-domain", "localhost", localURL});
    ASSERT_TRUE(server->waitForLog("tunnel online: demo")) << server->log() << client->err();
  }

  std::string pageURL(std::string_view path) const {
    return "http://demo.localhost:" + std::to_string(server->publicPort()) + std::string(path);
  }

  std::string failureText() const {
    return "\n--- browser\n" + browser->log() + "\n--- server\n" + server->log() +
           "\n--- client\n" + (client ? client->err() : "");
  }
};

TEST_F(BrowserThroughTheTunnel, APageFetchesAndPostsThroughTheTunnel) {
  peers::localApp app;
  app.route("/page.html", peers::localApp::text(200, page("fetch.html"),
                                                {{"Content-Type", "text/html; charset=utf-8"},
                                                 {"Set-Cookie", "visit=1; Path=/"}}));
  app.route("/api/hello", peers::localApp::text(200, "hello from the app", {{"X-Reply", "yes"}}));
  app.route("/api/echo", [](peers::exchange& ex) {
    ex.reply(200, {{"Content-Type", ex.request.header("Content-Type").value_or("none")}},
             ex.request.body);
  });

  ASSERT_NO_FATAL_FAILURE(connect(app.url()));
  ASSERT_TRUE(browser->load(pageURL("/page.html"), 20s)) << failureText();
  auto text = browser->evaluate("window.pageResult", 20s);
  ASSERT_TRUE(text) << text.error().text << failureText();
  const json::value result = json::parse(*text);
  ASSERT_EQ(field(result, "error"), "<missing>") << *text;

  EXPECT_EQ(field(result, "origin"), "\"" + pageURL("") + "\"") << *text;
  EXPECT_EQ(field(result, "cookie"), R"("visit=1")") << *text;
  EXPECT_EQ(field(result, "hello.status"), "200") << *text;
  EXPECT_EQ(field(result, "hello.reply"), R"("yes")") << *text;
  EXPECT_EQ(field(result, "hello.body"), R"("hello from the app")") << *text;
  EXPECT_EQ(field(result, "posted.status"), "200") << *text;
  EXPECT_EQ(field(result, "posted.type"), R"("application/json")") << *text;
  EXPECT_EQ(field(result, "posted.body"), R"("{\"word\":\"grüße\",\"n\":42}")") << *text;
  EXPECT_EQ(field(result, "binary.status"), "200") << *text;
  EXPECT_EQ(field(result, "binary.length"), "70000") << *text;
  EXPECT_EQ(field(result, "binary.same"), "true") << *text;

  // The app saw the browser's own requests: its cookie, its headers, the tunnel's additions.
  std::map<std::string, peers::recordedRequest> seen;
  for (auto& r : app.requests()) {
    if (!seen.contains(r.path)) seen[r.path] = r;
  }
  ASSERT_TRUE(seen.contains("/page.html") && seen.contains("/api/hello") &&
              seen.contains("/api/echo"));
  EXPECT_NE(seen["/page.html"].header("User-Agent").value_or("").find("Chrome/"),
            std::string::npos);
  EXPECT_EQ(seen["/page.html"].header("X-Tunnel-Subdomain"), "demo");
  EXPECT_TRUE(
      seen["/page.html"].header("X-Forwarded-Host").value_or("").starts_with("demo.localhost"));
  EXPECT_EQ(seen["/api/hello"].target, "/api/hello?from=page");
  EXPECT_EQ(seen["/api/hello"].header("Cookie"), "visit=1");
  EXPECT_EQ(seen["/api/echo"].method, "POST");
  EXPECT_EQ(seen["/api/echo"].header("X-From-Page"), "yes");
  EXPECT_EQ(seen["/api/echo"].body, R"({"word":"grüße","n":42})");
}

TEST_F(BrowserThroughTheTunnel, APageOpensAWebSocketAndAnEventStream) {
  peers::streamApp app;
  app.page("/streams.html", page("streams.html"));
  ASSERT_NO_FATAL_FAILURE(connect(app.url()));
  ASSERT_TRUE(browser->load(pageURL("/streams.html"), 20s)) << failureText();
  EXPECT_TRUE(streamsPageWorked(browser->evaluate("window.pageResult", 30s))) << failureText();
  EXPECT_EQ(app.echoed(), 3);
  EXPECT_EQ(app.eventStreamsSent(), 1);
}

}  // namespace
