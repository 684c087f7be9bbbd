// pelorin-server's memory for bodies end to end: the real server with small budgets, a hand-
// driven tunnel client that answers when the test says, and visitors on raw connections.

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "server/answer_intake.h"
#include "server/server_harness.h"

namespace {

using namespace server_tests;

constexpr std::size_t KiB = 1024;

// A server with the given flags and a fake tunnel client online as "fake".
struct BodyMemory : ::testing::Test {
  std::unique_ptr<serverProcess> server;
  std::unique_ptr<fakeTunnelClient> tunnel;
  // The memory for bodies in use with nothing in flight: the tunnel's room for its next read.
  const std::string idle = std::to_string(server::answerIntake::firstRead);

  void start(std::vector<std::string> flags) {
    flags.insert(flags.end(), {"-access-log", ""});
    server = std::make_unique<serverProcess>("good\n", std::move(flags));
    ASSERT_TRUE(server->started()) << server->log();
    tunnel = std::make_unique<fakeTunnelClient>(server->tunnelPort(), "good", "fake");
    ASSERT_EQ(tunnel->status(), 101);
    ASSERT_TRUE(server->waitForLog("tunnel online: fake"));
  }

  // The id of the next Request the tunnel client is sent, and its body's size in base64.
  std::pair<std::string, std::size_t> nextRequest() {
    auto m = tunnel->nextMessage();
    if (!m) return {};
    auto o = boost::json::parse(*m).as_object();
    return {std::string(o["id"].as_string()), o["body_b64"].as_string().size()};
  }

  void answer(const std::string& id, std::string_view bodyB64, std::size_t fragment = 0) {
    ASSERT_TRUE(tunnel->sendText(R"({"type":"response","id":")" + id +
                                     R"(","status_code":200,"header":{},"body_b64":")" +
                                     std::string(bodyB64) + "\"}",
                                 fragment));
  }

  // Whether the value of name in /metrics comes to be want, within a few seconds: what the
  // server lets go after an answer is written may go a moment after the visitor has it.
  bool settles(std::string_view name, const std::string& want) {
    for (int i = 0; i < 250; ++i) {
      if (metric(name) == want) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // A value of /metrics: the line that starts with name.
  std::string metric(std::string_view name) {
    auto m = fetch(server->metricsPort(), "GET", "/metrics", "127.0.0.1");
    if (!m) return "no metrics";
    const auto at = m->body.find(std::string("\n") + std::string(name) + " ");
    if (at == std::string::npos) return "missing";
    const auto from = at + name.size() + 2;
    return m->body.substr(from, m->body.find('\n', from) - from);
  }
};

std::string uploadHead(std::size_t length) {
  return "POST /up HTTP/1.1\r\nHost: fake.t.example\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

// With 4 MiB for bodies, a 1 MiB upload takes about 2.3 MiB (its body, then its message in
// base64): one fits, a second waits for it. Whether the first ends within the wait decides
// whether the second is refused or served; small requests get through all along.
TEST_F(BodyMemory, AnUploadThatFindsTheMemoryFullWaitsThenIsServedOrRefused) {
  for (const bool firstFinishes : {false, true}) {
    SCOPED_TRACE(firstFinishes ? "the first upload ends in time" : "the first upload stalls");
    start({"-body-memory", "4MiB", "-max-body", "1MiB"});
    const std::string body(1 << 20, 'u');

    httpConnection first(server->publicPort());
    ASSERT_TRUE(first.send(uploadHead(body.size()) + body.substr(0, 1000)));
    // The first upload holds its room from its head on.
    auto held = [&] {
      return std::strtoull(metric("pelorin_body_memory_bytes").c_str(), nullptr, 10);
    };
    for (int i = 0; i < 250 && held() < body.size(); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_GE(held(), body.size());

    auto second = std::make_unique<httpConnection>(server->publicPort());
    ASSERT_TRUE(second->send(uploadHead(body.size()) + body));

    // A request without a body still gets through while the uploads fill the memory.
    auto small = std::async(std::launch::async, [&] {
      return fetch(server->publicPort(), "GET", "/small", "fake.t.example");
    });
    auto [smallId, smallSize] = nextRequest();
    answer(smallId, "b2s=");
    auto smallAnswer = small.get();
    ASSERT_TRUE(smallAnswer);
    EXPECT_EQ(smallAnswer->status, 200);

    if (!firstFinishes) {
      auto refused = second->read(5s);
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->status, 503);
      EXPECT_NE(refused->body.find("memory for request bodies"), std::string::npos)
          << refused->body;
      EXPECT_EQ(refused->header("Retry-After"), "1");
      EXPECT_EQ(metric("pelorin_errors_total{cause=\"body_memory\"}"), "1");
    }
    ASSERT_TRUE(first.send(body.substr(1000)));
    auto [firstId, firstSize] = nextRequest();
    EXPECT_EQ(firstSize, (body.size() + 2) / 3 * 4);
    answer(firstId, "Zmlyc3Q=");
    auto firstAnswer = first.read();
    ASSERT_TRUE(firstAnswer);
    EXPECT_EQ(firstAnswer->body, "first");

    // The room the first one took is free again: the second is served, now or on a retry.
    if (!firstFinishes) {
      second = std::make_unique<httpConnection>(server->publicPort());
      ASSERT_TRUE(second->send(uploadHead(body.size()) + body));
    }
    auto [secondId, secondSize] = nextRequest();
    EXPECT_EQ(secondSize, (body.size() + 2) / 3 * 4);
    answer(secondId, "c2Vjb25k");
    auto secondAnswer = second->read();
    ASSERT_TRUE(secondAnswer);
    EXPECT_EQ(secondAnswer->body, "second");
    EXPECT_TRUE(settles("pelorin_body_memory_bytes", idle)) << metric("pelorin_body_memory_bytes");
    EXPECT_EQ(metric("pelorin_errors_total{cause=\"body_memory\"}"), firstFinishes ? "0" : "1");
    tunnel.reset();
    server.reset();
  }
}

TEST_F(BodyMemory, AnUploadLargerThanTheMemoryCanEverHoldIs413) {
  start({"-body-memory", "2MiB", "-max-body", "8MiB"});
  httpConnection c(server->publicPort());
  ASSERT_TRUE(c.send(uploadHead(4 << 20)));
  auto a = c.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 413);
  EXPECT_NE(a->body.find("can hold in memory"), std::string::npos) << a->body;
}

// A message past what a client may send (a 64 KiB body in base64, and 1 MiB of head room)
// costs only its own request: a 502, while another request on the tunnel is answered and the
// tunnel stays. Sent whole or in small frames as the real client does.
TEST_F(BodyMemory, AMessageOverTheLimitFailsItsRequestAndKeepsTheTunnel) {
  for (const std::size_t fragment : {std::size_t{0}, std::size_t{4096}}) {
    SCOPED_TRACE("fragment " + std::to_string(fragment));
    start({"-max-body", "64KiB", "-body-memory", "16MiB"});
    auto big = std::async(std::launch::async, [&] {
      return fetch(server->publicPort(), "GET", "/big", "fake.t.example");
    });
    auto [bigId, bigSize] = nextRequest();
    auto other = std::async(std::launch::async, [&] {
      return fetch(server->publicPort(), "GET", "/other", "fake.t.example");
    });
    auto [otherId, otherSize] = nextRequest();

    answer(bigId, std::string(1200 * KiB, 'A'), fragment);
    auto tooLarge = big.get();
    ASSERT_TRUE(tooLarge);
    EXPECT_EQ(tooLarge->status, 502);
    EXPECT_NE(tooLarge->body.find("larger than this server accepts"), std::string::npos)
        << tooLarge->body;
    EXPECT_TRUE(server->waitForLog("tunnel fake: an answer to request \"" + bigId +
                                   "\" is larger than the"))
        << server->log();

    answer(otherId, "b2s=", fragment);
    auto fine = other.get();
    ASSERT_TRUE(fine);
    EXPECT_EQ(fine->status, 200);
    EXPECT_EQ(fine->body, "ok");
    EXPECT_EQ(server->log().find("tunnel offline"), std::string::npos) << server->log();
    EXPECT_EQ(metric("pelorin_errors_total{cause=\"answer_too_large\"}"), "1");
    EXPECT_TRUE(settles("pelorin_body_memory_bytes", idle)) << metric("pelorin_body_memory_bytes");
    tunnel.reset();
    server.reset();
  }
}

// An answer within the limit that finds no room in the memory for bodies: its request gets
// 503, and the tunnel goes on.
TEST_F(BodyMemory, AnAnswerThatFindsNoRoomIs503) {
  start({"-max-body", "8MiB", "-body-memory", "2MiB"});
  auto big = std::async(std::launch::async, [&] {
    return fetch(server->publicPort(), "GET", "/big", "fake.t.example");
  });
  auto [bigId, bigSize] = nextRequest();
  answer(bigId, std::string(3 << 20, 'A'), 4096);
  auto refused = big.get();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_NE(refused->body.find("memory for answer bodies"), std::string::npos) << refused->body;
  EXPECT_EQ(metric("pelorin_errors_total{cause=\"body_memory\"}"), "1");

  auto next = std::async(std::launch::async,
                         [&] { return fetch(server->publicPort(), "GET", "/", "fake.t.example"); });
  auto [nextId, nextSize] = nextRequest();
  answer(nextId, "b2s=");
  auto a = next.get();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_TRUE(settles("pelorin_body_memory_bytes", idle)) << metric("pelorin_body_memory_bytes");
}

// A visitor who leaves while the answer is awaited: the request is given up at once, and the
// answer, when it comes, is thrown away unread.
TEST_F(BodyMemory, AnAnswerForAVisitorWhoLeftIsDroppedUnread) {
  start({"-body-memory", "8MiB"});
  auto visitor = std::make_unique<httpConnection>(server->publicPort());
  ASSERT_TRUE(visitor->send(
      "POST /gone HTTP/1.1\r\nHost: fake.t.example\r\nContent-Length: 5\r\n\r\nhello"));
  auto [id, size] = nextRequest();
  ASSERT_FALSE(id.empty());
  visitor.reset();
  for (int i = 0; i < 200 && metric("pelorin_errors_total{cause=\"visitor_gone\"}") != "1"; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(metric("pelorin_errors_total{cause=\"visitor_gone\"}"), "1");

  answer(id, std::string(2 << 20, 'A'), 4096);
  EXPECT_TRUE(server->waitForLog("ignored an answer to request \"" + id +
                                 "\" that nobody waits for, unread"))
      << server->log();
  // The tunnel goes on, and nothing of the answer is held.
  auto next = std::async(std::launch::async,
                         [&] { return fetch(server->publicPort(), "GET", "/", "fake.t.example"); });
  auto [nextId, nextSize] = nextRequest();
  answer(nextId, "b2s=");
  auto a = next.get();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_TRUE(settles("pelorin_body_memory_bytes", idle)) << metric("pelorin_body_memory_bytes");
}

}  // namespace
