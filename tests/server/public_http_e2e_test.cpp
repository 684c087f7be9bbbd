// The public side's HTTP/1.1 as an attacker sees it: raw bytes on a socket, and what reaches the
// app and the tunnel.

#include <gtest/gtest.h>

#include <future>

#include <boost/json.hpp>

#include "peers/local_app.h"
#include "server/server_harness.h"
#include "support/ports.h"

namespace {

using namespace server_tests;
using testing_support::childProcess;

struct PublicHttp : ::testing::Test {
  std::unique_ptr<serverProcess> server;
  peers::localApp app;
  std::unique_ptr<childProcess> client;

  void SetUp() override {
    // A streamed body has no limit unless given one: the one of base tunnels, for the refusal.
    server = std::make_unique<serverProcess>("good\n",
                                             std::vector<std::string>{"-max-stream-body", "32MiB"});
    ASSERT_TRUE(server->started()) << server->log();
    client = startClient(*server, "good", "demo", app.url());
    ASSERT_TRUE(server->waitForLog("tunnel online: demo")) << server->log() << client->err();
  }

  bool appSaw(std::string_view path) {
    for (const auto& r : app.requests())
      if (r.requestLine.find(path) != std::string::npos) return true;
    return false;
  }
};

// Every way of leaving a request's end in doubt is answered once and the connection closed, so
// that no byte after the head is ever read as a request of its own.
TEST_F(PublicHttp, FramingInDoubtIsRefusedAndTheConnectionClosed) {
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: demo.t.example\r\n\r\n";
  const std::string host = "Host: demo.t.example\r\n";
  auto post = [&](std::string fields, std::string_view version = "HTTP/1.1") {
    return "POST /in " + std::string(version) + "\r\n" + fields + "\r\n" + smuggled;
  };
  const std::string len = "Content-Length: " + std::to_string(smuggled.size()) + "\r\n";
  struct {
    const char* name;
    std::string bytes;
    int status;
  } cases[] = {
      {"final coding not chunked", post(host + "Transfer-Encoding: chunked, gzip\r\n"), 400},
      {"gzip alone", post(host + "Transfer-Encoding: gzip\r\n"), 400},
      {"identity with a length", post(host + "Transfer-Encoding: identity\r\n" + len), 400},
      {"a length, then chunked", post(host + len + "Transfer-Encoding: chunked\r\n"), 400},
      {"gzip, then a length", post(host + "Transfer-Encoding: gzip\r\n" + len), 400},
      {"a coding before chunked", post(host + "Transfer-Encoding: gzip, chunked\r\n"), 501},
      {"chunked in HTTP/1.0", post(host + "Transfer-Encoding: chunked\r\n", "HTTP/1.0"), 400},
      {"two different lengths", post(host + len + "Content-Length: 0\r\n"), 400},
      {"two equal lengths", post(host + len + len), 400},
      {"a length list", post(host + "Content-Length: 0, 0\r\n"), 400},
      {"a folded line", post(host + "X-A: 1\r\n " + len), 400},
      {"bare line feeds",
       "POST /in HTTP/1.1\nHost: demo.t.example\nContent-Length: 0\n\n" + smuggled, 400},
      {"a slash in Host", post("Host: demo.t.example/x\r\nContent-Length: 0\r\n"), 400},
      {"a port that is no number", post("Host: demo.t.example:x\r\nContent-Length: 0\r\n"), 400},
      {"a port out of range", post("Host: demo.t.example:65536\r\nContent-Length: 0\r\n"), 400},
      {"an empty Host", post("Host: \r\nContent-Length: 0\r\n"), 400},
      {"two Hosts", post(host + host + "Content-Length: 0\r\n"), 400},
      {"HTTP/1.2", post(host + "Content-Length: 0\r\n", "HTTP/1.2"), 505},
      {"HTTP/2.0 on this port", post(host + "Content-Length: 0\r\n", "HTTP/2.0"), 505},
      {"a target of 100 kB",
       "GET /" + std::string(100'000, 'a') + " HTTP/1.1\r\n" + host + "\r\n" + smuggled, 414},
      {"a header field of 40 kB",
       "GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(40'000, 'b') + "\r\n\r\n" + smuggled,
       431},
  };
  for (const auto& c : cases) {
    httpConnection conn(server->publicPort());
    ASSERT_TRUE(conn.send(c.bytes)) << c.name;
    auto a = conn.read(5s);
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(a->status, c.status) << c.name << "\n" << a->body;
    // HTTP/1.0 closes unless told otherwise.
    if (!c.bytes.starts_with("POST /in HTTP/1.0")) {
      EXPECT_EQ(a->header("Connection"), "close") << c.name;
    }
    EXPECT_TRUE(conn.waitClosed(5s)) << c.name;
  }
  // The app heard of none of it; the next request is served as usual.
  auto after = fetch(server->publicPort(), "GET", "/after", "demo.t.example");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  EXPECT_FALSE(appSaw("/smuggled"));
  EXPECT_FALSE(appSaw("/in"));
}

// A visitor still sending a body the server has refused gets the refusal, then the close. (The
// server reads on for a moment before it closes, as RFC 9112 9.6 advises; Linux keeps an answer
// readable even after a reset, so this does not show the difference on loopback.)
TEST_F(PublicHttp, ARefusedUploadStillGetsItsAnswer) {
  httpConnection conn(server->publicPort());
  ASSERT_TRUE(conn.send("POST /up HTTP/1.1\r\nHost: demo.t.example\r\nContent-Length: " +
                        std::to_string(64 << 20) + "\r\n\r\n" + std::string(512 << 10, 'x')));
  auto a = conn.read(5s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 413);
  EXPECT_TRUE(conn.waitClosed(5s));
}

// Chunked bodies still work, and a valid request after one on the same connection is read in
// step.
TEST_F(PublicHttp, ChunkedBodiesAndKeepAliveStayInStep) {
  app.route("/echo", [](peers::exchange& ex) { ex.reply(200, {}, ex.request.body); });
  httpConnection conn(server->publicPort());
  ASSERT_TRUE(
      conn.send("POST /echo HTTP/1.1\r\nHost: demo.t.example\r\nTransfer-Encoding: chunked\r\n\r\n"
                "5\r\nhello\r\n0\r\n\r\n"
                "\r\nPOST /echo HTTP/1.1\r\nHost: demo.t.example\r\nContent-Length: 2\r\n\r\nok"));
  auto first = conn.read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "hello");
  auto second = conn.read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "ok");
}

TEST_F(PublicHttp, AbsoluteFormTargetsAreRoutedByTheirAuthority) {
  httpConnection conn(server->publicPort());
  ASSERT_TRUE(
      conn.send("GET http://DEMO.t.example/p?q=1 HTTP/1.1\r\nHost: other.t.example\r\n\r\n"
                "GET https://other.t.example/ HTTP/1.1\r\nHost: demo.t.example\r\n\r\n"));
  auto routed = conn.read();
  ASSERT_TRUE(routed);
  EXPECT_EQ(routed->status, 200);
  auto missed = conn.read();
  ASSERT_TRUE(missed);
  EXPECT_EQ(missed->status, 404);
  ASSERT_EQ(app.requests().size(), 1u);
  EXPECT_EQ(app.requests()[0].requestLine, "GET /p?q=1 HTTP/1.1");
}

// HEAD answers keep their Content-Length and carry no body, the server's own pages included:
// the next answer on the connection is read where it starts.
TEST_F(PublicHttp, HeadAnswersHaveNoBodyAndEveryAnswerADate) {
  app.route("/page", peers::localApp::text(200, "twelve bytes"));
  httpConnection conn(server->publicPort());
  ASSERT_TRUE(
      conn.send("HEAD / HTTP/1.1\r\nHost: nobody.t.example\r\n\r\n"
                "HEAD /page HTTP/1.1\r\nHost: demo.t.example\r\n\r\n"
                "GET /page HTTP/1.1\r\nHost: demo.t.example\r\n\r\n"));
  auto notFound = conn.read(5s, true);
  ASSERT_TRUE(notFound);
  EXPECT_EQ(notFound->status, 404);
  EXPECT_NE(notFound->header("Content-Length"), "0");
  auto head = conn.read(5s, true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Length"), "12");
  auto get = conn.read(5s);
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, "twelve bytes");
  for (const auto* a : {&*notFound, &*head, &*get}) {
    auto date = a->header("Date");
    ASSERT_TRUE(date);
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
    EXPECT_EQ(date->size(), 29u) << *date;
    EXPECT_TRUE(date->ends_with(" GMT")) << *date;
  }
  // The metrics listener dates its answers too.
  auto m = fetch(server->metricsPort(), "GET", "/metrics", "127.0.0.1");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->header("Date"));
}

TEST_F(PublicHttp, StatusesOutsideHttpBecome502) {
  fakeTunnelClient fake(server->tunnelPort(), "good", "fake");
  ASSERT_EQ(fake.status(), 101);
  ASSERT_TRUE(server->waitForLog("tunnel online: fake"));
  for (int status : {600, 999, 99, 101, 0}) {
    auto answer = std::async(std::launch::async, [&] {
      return fetch(server->publicPort(), "GET", "/", "fake.t.example");
    });
    auto request = fake.nextMessage();
    ASSERT_TRUE(request);
    const std::string id(boost::json::parse(*request).as_object()["id"].as_string());
    fake.sendText(R"({"type":"response","id":")" + id + R"(","status_code":)" +
                  std::to_string(status) + R"(,"header":{},"body_b64":""})");
    auto a = answer.get();
    ASSERT_TRUE(a) << status;
    EXPECT_EQ(a->status, 502) << status;
  }
}

// On one port for both sides the first request of a connection passes the same rules.
TEST(PublicHttpOnePort, FirstRequestsKeepTheSameFraming) {
  const std::string address = "127.0.0.1:" + std::to_string(testing_support::unusedLoopbackPort());
  serverProcess server("good\n", {"-tunnel-listen", address, "-public-listen", address});
  ASSERT_TRUE(server.started()) << server.log();
  peers::localApp app;
  auto client = startClient(server, "good", "demo", app.url());
  ASSERT_TRUE(server.waitForLog("tunnel online: demo")) << server.log() << client->err();

  httpConnection smuggler(server.publicPort());
  ASSERT_TRUE(
      smuggler.send("POST /in HTTP/1.1\r\nHost: demo.t.example\r\nTransfer-Encoding: gzip\r\n\r\n"
                    "GET /smuggled HTTP/1.1\r\nHost: demo.t.example\r\n\r\n"));
  auto refused = smuggler.read(5s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_TRUE(smuggler.waitClosed(5s));

  httpConnection conn(server.publicPort());
  ASSERT_TRUE(
      conn.send("HEAD / HTTP/1.1\r\nHost: nobody.t.example\r\n\r\n"
                "GET http://demo.t.example/p HTTP/1.1\r\nHost: x.t.example\r\n\r\n"));
  auto head = conn.read(5s, true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 404);
  auto routed = conn.read(5s);
  ASSERT_TRUE(routed);
  EXPECT_EQ(routed->status, 200);
  ASSERT_EQ(app.requests().size(), 1u);
  EXPECT_EQ(app.requests()[0].requestLine, "GET /p HTTP/1.1");
}

}  // namespace
