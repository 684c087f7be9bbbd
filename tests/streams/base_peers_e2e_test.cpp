// Peers that speak only the base protocol are served as before the stream extension: a base
// server gets a client that sends nothing of its own (no hello, no binary message), and a base
// client sees a single message more, the server's hello, which it can take for a request of
// a type it drops. The real client counts nothing for that hello.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cctype>

#include "faults/fault_rig.h"
#include "server/server_harness.h"

namespace streams {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// The server's offer, as a stream/1 server sends it right after the upgrade.
constexpr std::string_view serverHello =
    "{\"type\":\"hello\",\"extensions\":[\"stream/1\"],\"window\":262144}\n";

TEST(BasePeers, ABaseServerGetsAClientThatSendsNothingOfItsOwn) {
  faults::faultRig rig;
  auto peer = rig.nextSession();
  ASSERT_TRUE(peer);
  peer->sendText(faults::requestJSON("1", "/x"));
  // The first message of the session is the answer, as text.
  auto first = peer->nextMessage(10s);
  ASSERT_TRUE(first) << rig.allOutput();
  EXPECT_EQ(first->opcode, 1);
  auto a = faults::decodeAnswer(first->payload);
  ASSERT_TRUE(a) << first->payload;
  EXPECT_EQ(a->id, "1");
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "ok");
}

TEST(BasePeers, ABaseClientSeesTheHelloFirstAndThenTodaysRequests) {
  server_tests::serverProcess server("good\n");
  ASSERT_TRUE(server.started()) << server.log();
  server_tests::fakeTunnelClient base(server.tunnelPort(), "good", "demo");
  ASSERT_EQ(base.status(), 101) << server.log();
  base.keepHello();

  auto hello = base.nextMessage(5s);
  ASSERT_TRUE(hello) << server.log();
  const json::value v = json::parse(*hello);
  ASSERT_TRUE(v.is_object()) << *hello;
  EXPECT_EQ(json::serialize(v.at("type")), R"("hello")");
  EXPECT_NE(json::serialize(v.at("extensions")).find(R"("stream/1")"), std::string::npos);
  // Nothing a base client could read as a request's field.
  for (const auto& member : v.as_object()) {
    std::string key(member.key());
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::string_view field : {"id", "method", "scheme", "host", "path", "header", "body_b64"})
      EXPECT_NE(key, field) << *hello;
  }

  // Not answered, so what follows is today's protocol: a Request, answered by a Response.
  ASSERT_TRUE(server.waitForLog("tunnel online: demo")) << server.log();
  server_tests::httpConnection visitor(server.publicPort());
  ASSERT_TRUE(visitor.send(server_tests::requestText("GET", "/x", "demo.t.example")));
  auto request = base.nextMessage(10s);
  ASSERT_TRUE(request) << server.log();
  const json::value r = json::parse(*request);
  ASSERT_TRUE(r.is_object()) << *request;
  EXPECT_EQ(json::serialize(r.at("type")), R"("request")") << *request;
  EXPECT_EQ(json::serialize(r.at("path")), R"("/x")") << *request;
  ASSERT_TRUE(base.sendText(R"({"type":"response","id":)" + json::serialize(r.at("id")) +
                            R"(,"status_code":200,"header":{},"body_b64":"aGk="})"));
  auto answer = visitor.read(10s);
  ASSERT_TRUE(answer) << server.log();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "hi");
}

TEST(BasePeers, TheServersHelloCountsNothingOnTheDashboard) {
  faults::faultRig rig({.dashboard = true});
  auto peer = rig.nextSession();
  ASSERT_TRUE(peer);
  peer->sendText(serverHello);
  auto reply = peer->nextMessage(10s);
  ASSERT_TRUE(reply) << rig.allOutput();
  EXPECT_NE(reply->payload.find(R"("hello")"), std::string::npos) << reply->payload;
  auto a = rig.ask(*peer, "1", "/x");
  ASSERT_TRUE(a) << rig.allOutput();
  EXPECT_EQ(a->status, 200);
  EXPECT_TRUE(rig.waitForCounters({1, 0, 0})) << rig.dashboard().screenText();
}

}  // namespace
}  // namespace streams
