// The tunnel end to end: the real binary between a test tunnel server and a real local app.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <csignal>
#include <set>

#include "peers/local_app.h"
#include "peers/tunnel_server.h"
#include "support/child_process.h"
#include "text/base64.h"

namespace {

using namespace testing_support;
namespace json = boost::json;

// pelorin in plain mode between a fresh tunnel server and a fresh local app.
struct TunnelEndToEnd : ::testing::Test {
  peers::localApp app;
  testTunnelServer server;
  std::unique_ptr<childProcess> client;
  std::shared_ptr<tunnelPeer> peer;

  void SetUp() override {
    client = std::make_unique<childProcess>(
        std::vector<std::string>{pelorinBinary(), "-plain", "-server", server.url(), "-token", "t",
                                 "-subdomain", "k3f9a01c", app.url()});
    peer = server.accept(10s);
    ASSERT_TRUE(peer) << client->err();
  }

  json::object answer(std::chrono::milliseconds timeout = 10s) {
    auto message = peer->nextMessage(timeout);
    if (!message) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    EXPECT_TRUE(message->payload.ends_with("\n"));
    return json::parse(message->payload).as_object();
  }
};

// A member as text ("<missing>" when absent or not a string) or as a number (-1).
std::string str(const json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : "<missing>";
}

std::int64_t num(const json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  return v && v->is_int64() ? v->as_int64() : -1;
}

std::string requestJSON(std::string_view id, std::string_view method, std::string_view path,
                        std::string_view bodyB64 = "", std::string_view extra = "") {
  return std::string(R"({"type":"request","id":")") + std::string(id) + R"(","method":")" +
         std::string(method) + R"(","scheme":"https","host":"k3f9a01c.example.test","path":")" +
         std::string(path) +
         R"(","header":{"Accept":["text/html"],"x-trace":["a","b"]},"body_b64":")" +
         std::string(bodyB64) + "\"" + std::string(extra) + "}";
}

TEST_F(TunnelEndToEnd, RequestIsReplayedAndAnswered) {
  app.route("/api/items", peers::localApp::text(201, "[1,2]", {{"X-Reply", "yes"}}));
  peer->sendText(requestJSON("r-1", "GET", "/api/items?page=2"));
  auto r = answer();

  EXPECT_EQ(str(r, "type"), "response");
  EXPECT_EQ(str(r, "id"), "r-1");
  EXPECT_EQ(num(r, "status_code"), 201);
  EXPECT_EQ(str(r, "body_b64"), text::base64Encode("[1,2]"));
  EXPECT_FALSE(r.contains("error"));
  EXPECT_EQ(json::serialize(r["header"].at("X-Reply")), R"(["yes"])");

  auto seen = app.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].requestLine, "GET /api/items?page=2 HTTP/1.1");
  EXPECT_EQ(seen[0].header("Host"), "127.0.0.1:" + std::to_string(app.port()));
  EXPECT_EQ(seen[0].header("X-Forwarded-Host"), "k3f9a01c.example.test");
  EXPECT_EQ(seen[0].header("X-Tunnel-Subdomain"), "k3f9a01c");
  EXPECT_EQ(seen[0].values("x-trace"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(seen[0].body, "");
}

TEST_F(TunnelEndToEnd, FailuresAreAnsweredWith502AndTheSessionGoesOn) {
  peer->sendText(requestJSON("bad", "POST", "/x", "Zm9v Zg=="));
  auto r = answer();
  EXPECT_EQ(str(r, "id"), "bad");
  EXPECT_EQ(num(r, "status_code"), 502);
  EXPECT_EQ(json::serialize(r["header"]), "{}");
  EXPECT_EQ(str(r, "body_b64"), "");
  EXPECT_EQ(str(r, "error"), "bad request body encoding");
  EXPECT_TRUE(app.requests().empty());

  // Messages that are not requests get nothing; the next request is answered as usual.
  peer->sendText(R"({"type":"Request","id":"x"})");
  peer->sendText("null");
  peer->sendBinary(requestJSON("ok", "POST", "/echo", text::base64Encode("hello")));
  r = answer();
  EXPECT_EQ(str(r, "id"), "ok");
  EXPECT_EQ(num(r, "status_code"), 200);
  ASSERT_EQ(app.requests().size(), 1u);
  EXPECT_EQ(app.requests()[0].body, "hello");
}

TEST_F(TunnelEndToEnd, ManyConcurrentRequestsAreAllAnswered) {
  constexpr int count = 200;
  app.route("/slow", [](peers::exchange& ex) {
    ex.stall(50ms);  // keep many workers in flight at once
    ex.reply(200, {}, ex.request.target);
  });
  for (int i = 0; i < count; ++i) {
    peer->sendText(requestJSON("id-" + std::to_string(i), "GET", "/slow?n=" + std::to_string(i)));
  }
  std::set<std::string> ids;
  for (int i = 0; i < count; ++i) {
    auto r = answer(30s);
    if (r.empty()) break;
    std::string id = str(r, "id");
    EXPECT_EQ(num(r, "status_code"), 200);
    EXPECT_EQ(text::base64Decode(str(r, "body_b64")), "/slow?n=" + id.substr(3));
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), std::size_t{count});
}

// A write that cannot finish within its deadline must not leave a session that looks online
// but loses every answer: the connection is closed and the client connects again.
TEST_F(TunnelEndToEnd, AStuckWriteEndsTheSessionAndTheClientReconnects) {
  app.route("/big", peers::localApp::text(200, std::string(48 << 20, 'x')));
  peer->pauseReading();
  peer->sendText(requestJSON("big", "GET", "/big"));
  // The deadline is 15 s, the pause before reconnecting 3 s.
  auto next = server.accept(40s);
  ASSERT_TRUE(next) << client->err();
  peer->resumeReading();
  EXPECT_TRUE(peer->waitClosed(10s));
}

// SIGTERM ends plain mode as the signal does; sanitizer builds first check the whole
// program for leaks on that path (a leak would end it with LeakSanitizer's status instead).
TEST_F(TunnelEndToEnd, TerminationEndsTheProcessAfterWork) {
  app.route("/x", peers::localApp::text(200, std::string(100000, 'x')));
  for (int i = 0; i < 5; ++i) peer->sendText(requestJSON("t-" + std::to_string(i), "GET", "/x"));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(num(answer(), "status_code"), 200);
  client->signal(SIGTERM);
  EXPECT_EQ(client->wait(20s), 128 + SIGTERM) << client->err();
}

}  // namespace
