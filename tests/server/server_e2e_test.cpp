// pelorin-server end to end: the real server between public HTTP clients and the real pelorin
// client, which forwards to a real local app.

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include <boost/json.hpp>

#include "peers/local_app.h"
#include "peers/test_certs.h"
#include "server/server_harness.h"

namespace {

using namespace server_tests;
using testing_support::childProcess;

// A server, a local app, and one client online as "demo" with token "good".
struct ServerEndToEnd : ::testing::Test {
  // Members are destroyed in reverse order, so the client goes first, then the app it forwards to,
  // and the server last.
  std::unique_ptr<serverProcess> server;
  peers::localApp app;
  std::unique_ptr<childProcess> client;

  // Brings the parts up in dependency order: the server first, because the client needs its tunnel
  // address. In the default tokens file "good" stands alone on its line and may take any of the
  // subdomains used here, while "limited" is bound to names matching team-*. The fatal assertions
  // need a void function, so results are handed over through the fixture's members.
  void startAll(std::vector<std::string> serverFlags = {},
                std::string tokens = "good\nlimited team-*\n") {
    server = std::make_unique<serverProcess>(tokens, std::move(serverFlags));
    ASSERT_TRUE(server->started()) << server->log();
    client = startClient(*server, "good", "demo", app.url());
    // Requests sent before this line appears could find no tunnel and get a 404, so tests rely on
    // startAll returning only after it has been logged.
    ASSERT_TRUE(server->waitForLog("tunnel online: demo")) << server->log() << client->err();
  }

  // The connection goes to the public port on loopback whatever the host is; the Host header alone
  // selects the tunnel. An empty result means there was no complete answer, which differs from an
  // error status.
  std::optional<httpAnswer> get(std::string_view target, std::string_view host = "demo.t.example") {
    return fetch(server->publicPort(), "GET", target, host);
  }
};

TEST_F(ServerEndToEnd, RequestsRoundTripThroughTheClient) {
  startAll();
  app.route("/api/items", peers::localApp::text(201, "[1,2]", {{"X-Reply", "yes"}}));
  auto a = get("/api/items?page=2");
  ASSERT_TRUE(a) << server->log();
  EXPECT_EQ(a->status, 201);
  EXPECT_EQ(a->body, "[1,2]");
  EXPECT_EQ(a->header("X-Reply"), "yes");
  ASSERT_EQ(app.requests().size(), 1u);
  auto seen = app.requests()[0];
  EXPECT_EQ(seen.requestLine, "GET /api/items?page=2 HTTP/1.1");
  EXPECT_EQ(seen.header("X-Forwarded-Host"), "demo.t.example");
  EXPECT_EQ(seen.header("X-Tunnel-Subdomain"), "demo");
  EXPECT_EQ(seen.header("X-Forwarded-For"), "127.0.0.1");
  EXPECT_EQ(seen.header("X-Forwarded-Proto"), "http");

  // A large body both ways, and keep-alive: two requests on one connection.
  app.route("/echo", [](peers::exchange& ex) { ex.reply(200, {}, ex.request.body); });
  // 3 << 20 is 3145728 bytes, the size expected in the access-log line for this POST at the end of
  // the test.
  std::string body(3 << 20, 'b');
  // Every seventh byte becomes the low eight bits of its index, so the body holds zero bytes and
  // values above 127 (index 133 gives 133) and would not survive being handled as plain text.
  for (std::size_t i = 0; i < body.size(); i += 7) body[i] = static_cast<char>(i);
  httpConnection c(server->publicPort());
  ASSERT_TRUE(c.send(requestText("POST", "/echo", "demo.t.example", "", body)));
  auto echoed = c.read();
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->status, 200);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two 3 MiB strings.
  EXPECT_TRUE(echoed->body == body);
  // Goes out on the same connection as the POST, which shows keep-alive. The upper-case host with
  // a port must still select "demo".
  ASSERT_TRUE(c.send(requestText("HEAD", "/echo", "DEMO.t.example:80")));
  // The second argument tells the reader that this answers a HEAD. Otherwise it would take a
  // Content-Length at its word and wait for a body that is not sent.
  auto head = c.read(10s, true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);

  // Every request has its access-log line.
  EXPECT_TRUE(server->waitForLog("demo 127.0.0.1 - - ["));
  // The 5 is the length of the body "[1,2]". The two dashes stand for the Referer and User-Agent
  // headers, which requestText does not send.
  EXPECT_TRUE(server->waitForLog("\"GET /api/items?page=2 HTTP/1.1\" 201 5 \"-\" \"-\""));
  EXPECT_TRUE(server->waitForLog("\"POST /echo HTTP/1.1\" 200 3145728"));
}

TEST_F(ServerEndToEnd, WhatIsNotServedGets404AndMetricsCountIt) {
  startAll();
  auto none = get("/", "other.t.example");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 404);
  EXPECT_NE(none->body.find("other.t.example not found"), std::string::npos) << none->body;
  EXPECT_NE(none->body.find("subdomain other"), std::string::npos);
  // These hosts are an address, the bare domain, and the name of a live tunnel under a foreign
  // domain. With the request above they make the four 404s that the counters below expect.
  for (auto host : {"127.0.0.1:8080", "t.example", "demo.elsewhere.org"}) {
    auto a = get("/", host);
    ASSERT_TRUE(a) << host;
    EXPECT_EQ(a->status, 404) << host;
  }
  ASSERT_EQ(get("/")->status, 200);
  // A request is counted just before its access-log line is written.
  ASSERT_TRUE(server->waitForLog("\"GET / HTTP/1.1\" 200"));

  auto m = fetch(server->metricsPort(), "GET", "/metrics", "127.0.0.1");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, 200);
  // The newline at the end of each expected text pins the whole number: without it, "online 1"
  // would also match 10.
  EXPECT_NE(m->body.find("pelorin_tunnels_online 1\n"), std::string::npos) << m->body;
  EXPECT_NE(m->body.find("pelorin_requests_total{code=\"4xx\"} 4\n"), std::string::npos);
  EXPECT_NE(m->body.find("pelorin_requests_total{code=\"2xx\"} 1\n"), std::string::npos);
  EXPECT_NE(m->body.find("pelorin_errors_total{cause=\"no_tunnel\"} 4\n"), std::string::npos);
  // Five is the four 404s plus the one 200. The scrape itself goes to the metrics port and is not
  // among them.
  EXPECT_NE(m->body.find("pelorin_request_duration_seconds_count 5\n"), std::string::npos);
}

// The upgrade checks, seen with raw upgrade requests: each refusal has its status.
TEST_F(ServerEndToEnd, UpgradeChecksAnswerWithTheirStatus) {
  startAll();
  auto upgrade = [&](std::string_view target) {
    httpConnection c(server->tunnelPort());
    c.send(std::string("GET ") + std::string(target) +
           " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    auto a = c.read();
    return a ? a->status : 0;
  };
  EXPECT_EQ(upgrade("/connect?token=wrong&subdomain=x"), 401);
  EXPECT_EQ(upgrade("/connect?token=good&subdomain=bad_label"), 400);
  EXPECT_EQ(upgrade("/connect?token=good&subdomain="), 400);
  EXPECT_EQ(upgrade("/connect?token=limited&subdomain=demo2"), 403);
  EXPECT_EQ(upgrade("/connect?token=good&subdomain=demo"), 409);
  EXPECT_EQ(upgrade("/connect?token=limited&subdomain=team-a"), 101);
  EXPECT_EQ(upgrade("/elsewhere"), 404);
  // Each refusal is logged with its status and cause (the second 400 from this address
  // within ten seconds only counted).
  for (auto line :
       {"with 401: unknown token", "with 400: subdomain \"bad_label\" is not a valid DNS label",
        "with 403: subdomain demo2 not allowed for its token",
        "with 409: subdomain demo is held by another client",
        "with 404: not the /connect endpoint"})
    EXPECT_TRUE(server->waitForLog(line)) << line << "\n" << server->log();
  // The token never reaches the log.
  EXPECT_EQ(server->log().find("wrong"), std::string::npos);
}

// A flood of bad upgrades from one address writes a line per cause at once and one with the
// count of the rest (here at the stop, which writes every count still held back).
TEST(ServerLogs, AFloodOfRefusalsWritesAFewLines) {
  serverProcess server("good\n");
  ASSERT_TRUE(server.started()) << server.log();
  const int badTokens = 200, badNames = 50;
  for (int i = 0; i < badTokens; ++i)
    ASSERT_EQ(fakeTunnelClient(server.tunnelPort(), "wrong", "x").status(), 401) << i;
  for (int i = 0; i < badNames; ++i)
    ASSERT_EQ(fakeTunnelClient(server.tunnelPort(), "good", "no_" + std::to_string(i)).status(),
              400)
        << i;
  server.process().signal(SIGTERM);
  ASSERT_EQ(server.process().wait(10s), 0) << server.log();

  // Every refusal is accounted for, by its own line or in a count, in a handful of lines.
  std::map<std::string, int> accounted;
  int lines = 0;
  std::istringstream log(server.log());
  for (std::string line; std::getline(log, line);) {
    const auto at = line.find("refused a tunnel client from 127.0.0.1:");
    if (at == std::string::npos) continue;
    ++lines;
    const std::string status = line.substr(line.find(" with ") + 6, 3);
    int more = 0;
    if (auto count = line.find(" (and "); count != std::string::npos)
      more = std::stoi(line.substr(count + 6));
    accounted[status] += 1 + more;
  }
  EXPECT_EQ(accounted, (std::map<std::string, int>{{"400", badNames}, {"401", badTokens}}))
      << server.log();
  EXPECT_LE(lines, 8) << server.log();
}

// The access log is written in batches, but every line gets out: within a moment, at a
// reopen (SIGHUP, after rotation) into the old file, and at the stop. "" turns it off.
TEST_F(ServerEndToEnd, AccessLogIsBufferedReopenedAndCanBeOff) {
  char templ[] = "/tmp/pelorin-access-log-test-XXXXXX";
  const std::string dir = mkdtemp(templ);
  const std::string path = dir + "/access.log";
  auto fileText = [](const std::string& p) {
    std::ifstream in(p);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  };
  // Bounded: the buffer goes out within a second or so.
  auto waitForFile = [&](const std::string& p, std::string_view needle) {
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms))
      if (fileText(p).find(needle) != std::string::npos) return true;
    return false;
  };
  startAll({"-access-log", path});
  ASSERT_EQ(get("/first")->status, 200);
  EXPECT_TRUE(waitForFile(path, "\"GET /first HTTP/1.1\" 200")) << fileText(path);

  std::filesystem::rename(path, path + ".1");
  ASSERT_EQ(get("/second")->status, 200);
  // The line is written once the answer has gone out, which the visitor may see first.
  EXPECT_TRUE(waitForFile(path + ".1", "GET /second")) << fileText(path + ".1");
  server->process().signal(SIGHUP);
  ASSERT_TRUE(server->waitForLog("tokens reloaded"));
  ASSERT_EQ(get("/third")->status, 200);
  server->process().signal(SIGTERM);
  ASSERT_EQ(server->process().wait(10s), 0) << server->log();
  const std::string old = fileText(path + ".1"), now = fileText(path);
  EXPECT_NE(old.find("GET /second"), std::string::npos) << old;
  EXPECT_EQ(now.find("GET /second"), std::string::npos) << now;
  EXPECT_NE(now.find("GET /third"), std::string::npos) << now;
  EXPECT_EQ(server->log().find("GET /"), std::string::npos);  // nothing on standard error
  std::filesystem::remove_all(dir);

  // Off: requests are served, and no line is written anywhere.
  client.reset();
  startAll({"-access-log", ""});
  ASSERT_EQ(get("/unlogged")->status, 200);
  server->process().signal(SIGTERM);
  ASSERT_EQ(server->process().wait(10s), 0) << server->log();
  EXPECT_EQ(server->log().find("/unlogged"), std::string::npos) << server->log();
}

TEST_F(ServerEndToEnd, ARefusedClientRetriesAndATakenSubdomainStaysWithItsHolder) {
  startAll();
  // The intruder has a valid token but wants a name in use; the stranger's name is free but its
  // token is unknown. Both are refused, each for its own reason.
  auto intruder = startClient(*server, "good", "demo", app.url());
  auto stranger = startClient(*server, "bad-token", "other", app.url());
  // The client tries again every 3 s.
  EXPECT_TRUE(server->waitForLogCount("subdomain demo is held by another client", 2, 15s))
      << server->log();
  // A count of two proves at least one retry, and 15 s leaves room for several of the 3 s pauses.
  EXPECT_TRUE(server->waitForLogCount("unknown token", 2, 15s));
  app.route("/who", peers::localApp::text(200, "first"));
  auto a = get("/who");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(app.requests().size(), 1u);

  // When the holder goes, the next attempt takes the subdomain.
  client.reset();
  // The count is two because startAll already caused the first such line; waiting for one would
  // succeed at once and prove nothing.
  EXPECT_TRUE(server->waitForLogCount("tunnel online: demo", 2, 10s)) << server->log();
}

TEST_F(ServerEndToEnd, AClientKilledMidRequestGives502) {
  startAll();
  // Set by the app's handler, so the test knows the request has travelled all the way before it
  // kills the client. A promise can be set once, so the route must not be reached a second time.
  std::promise<void> arrived;
  app.route("/slow", [&](peers::exchange& ex) {
    arrived.set_value();
    ex.stall(20s);
    ex.reply(200, {}, "late");
  });
  // The launch policy matters: a deferred call would not send the request until answer.get(), and
  // the wait for the handler would time out first.
  auto answer = std::async(std::launch::async, [&] { return get("/slow"); });
  ASSERT_EQ(arrived.get_future().wait_for(10s), std::future_status::ready);
  // SIGKILL cannot be handled, so the client has no chance to answer the request or to send a
  // close frame.
  client->signal(SIGKILL);
  auto a = answer.get();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 502);
  EXPECT_NE(a->body.find("went away"), std::string::npos);
  EXPECT_TRUE(server->waitForLog("tunnel offline: demo"));
  // The tunnel is gone by now, so this request ends at the server with 404 and the handler does
  // not run again.
  EXPECT_EQ(get("/slow")->status, 404);
}

TEST_F(ServerEndToEnd, LimitsOnTimeBodyAndHeaders) {
  // The body limits of both kinds of tunnel: the client takes streams when offered them.
  startAll({"-request-timeout", "700ms", "-max-body", "1KiB", "-max-stream-body", "1KiB",
            "-header-timeout", "500ms"});
  app.route("/stall", [](peers::exchange& ex) {
    ex.stall(5s);
    ex.reply(200, {}, "late");
  });
  const auto before = std::chrono::steady_clock::now();
  auto slow = get("/stall");
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->status, 504);
  EXPECT_NE(slow->body.find("700 ms"), std::string::npos) << slow->body;
  EXPECT_LT(std::chrono::steady_clock::now() - before, 4s);

  auto big = fetch(server->publicPort(), "POST", "/up", "demo.t.example", std::string(2048, 'x'));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  httpConnection chunked(server->publicPort());
  chunked.send(
      "POST /up HTTP/1.1\r\nHost: demo.t.example\r\nTransfer-Encoding: chunked\r\n\r\n"
      "400\r\n" +
      std::string(1024, 'x') + "\r\n10\r\n" + std::string(16, 'y') + "\r\n0\r\n\r\n");
  auto chunkedAnswer = chunked.read();
  ASSERT_TRUE(chunkedAnswer);
  EXPECT_EQ(chunkedAnswer->status, 413);
  EXPECT_TRUE(app.requests().size() == 1);  // only the stalled one

  // Malformed HTTP gets 400; a header that never ends loses the connection.
  httpConnection garbage(server->publicPort());
  garbage.send("NOT HTTP AT ALL\r\n\r\n");
  auto bad = garbage.read();
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  httpConnection slowloris(server->publicPort());
  slowloris.send("GET / HTTP/1.1\r\nHost: demo.t.example\r\nX-A: 1\r\n");
  EXPECT_TRUE(slowloris.waitClosed(5s));
}

TEST_F(ServerEndToEnd, SighupReloadsTokensAndKeepsThemWhenTheFileIsBad) {
  startAll();
  auto late = startClient(*server, "fresh", "late", app.url());
  ASSERT_TRUE(server->waitForLog("unknown token"));
  server->writeTokens("good\nfresh late\n");
  server->process().signal(SIGHUP);
  ASSERT_TRUE(server->waitForLog("tokens reloaded: 2 tokens"));
  EXPECT_TRUE(server->waitForLog("tunnel online: late", 10s)) << server->log();

  server->writeTokens("good\nbroken allow=here\n");
  server->process().signal(SIGHUP);
  ASSERT_TRUE(server->waitForLog("tokens not reloaded, keeping the old set"));
  EXPECT_EQ(server->log().find("broken"), std::string::npos);  // token lines are never shown
  EXPECT_EQ(get("/")->status, 200);
  EXPECT_EQ(get("/", "late.t.example")->status, 200);
}

TEST_F(ServerEndToEnd, SigtermLetsRequestsInFlightFinish) {
  startAll();
  std::promise<void> arrived;
  app.route("/slow", [&](peers::exchange& ex) {
    arrived.set_value();
    // Long enough for the signal to arrive while the request is still open, which the expected
    // count of 1 in flight depends on.
    ex.stall(700ms);
    ex.reply(200, {}, "finished");
  });
  auto answer = std::async(std::launch::async, [&] { return get("/slow"); });
  ASSERT_EQ(arrived.get_future().wait_for(10s), std::future_status::ready);
  httpConnection idle(server->publicPort());  // an idle keep-alive connection
  // A second tunnel held by the test itself, so that the close code sent at shutdown can be read.
  fakeTunnelClient other(server->tunnelPort(), "good", "other");
  ASSERT_EQ(other.status(), 101);
  server->process().signal(SIGTERM);
  ASSERT_TRUE(server->waitForLog("stopping: 1 requests in flight"));
  auto a = answer.get();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "finished");
  EXPECT_EQ(a->header("Connection"), "close");
  EXPECT_TRUE(idle.waitClosed(5s));
  // Must come before closeCode(): reading up to the close frame is what records the code, and
  // nextMessage then returns nothing.
  EXPECT_FALSE(other.nextMessage(5s));
  EXPECT_EQ(other.closeCode(), 1001);
  // Exit status 0 marks an orderly stop, as opposed to death by the signal.
  EXPECT_EQ(server->process().wait(10s), 0) << server->log();
  EXPECT_NE(server->log().find("tunnel offline: demo (closed by the server)"), std::string::npos)
      << server->log();
}

// What the real client never does: garbage, unknown ids, a second answer; none of it ends the
// tunnel or reaches a public client.
TEST_F(ServerEndToEnd, BadAnswersAreLoggedAndIgnored) {
  startAll();
  fakeTunnelClient fake(server->tunnelPort(), "good", "fake");
  ASSERT_EQ(fake.status(), 101);
  ASSERT_TRUE(server->waitForLog("tunnel online: fake"));
  auto answer = std::async(std::launch::async, [&] { return get("/x", "fake.t.example"); });
  auto request = fake.nextMessage();
  ASSERT_TRUE(request);
  auto parsed = boost::json::parse(*request).as_object();
  const std::string id(parsed["id"].as_string());
  EXPECT_EQ(parsed["path"].as_string(), "/x");

  const std::string reply =
      R"({"type":"response","id":")" + id + R"(","status_code":200,"header":{},"body_b64":"b2s="})";
  // The order matters. The first two messages arrive while the request is still open and must not
  // settle it; the first valid reply does, which makes the identical second one late.
  fake.sendText("garbage");
  fake.sendText(R"({"type":"response","id":"no-such-id","status_code":200,"body_b64":""})");
  fake.sendText(reply);
  fake.sendText(reply);
  auto a = answer.get();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "ok");
  EXPECT_TRUE(server->waitForLog("tunnel fake: ignored a message that is no response"));
  EXPECT_TRUE(server->waitForLog(
      "tunnel fake: ignored a response for unknown or finished request \"no-such-id\""));
  EXPECT_TRUE(server->waitForLog("unknown or finished request \"" + id + "\""));

  // The tunnel is still there.
  auto again = std::async(std::launch::async, [&] { return get("/y", "fake.t.example"); });
  request = fake.nextMessage();
  ASSERT_TRUE(request);
  const std::string id2(boost::json::parse(*request).as_object()["id"].as_string());
  // A new id for each request keeps a late answer to the first from being taken for the second.
  EXPECT_NE(id2, id);
  // This reply has no "header" member, and is still accepted as a response.
  fake.sendText(R"({"type":"response","id":")" + id2 + R"(","status_code":418,"body_b64":""})");
  EXPECT_EQ(again.get()->status, 418);
}

// An answer that names its request but cannot be used ends that request with 502 at once
// (the request limit, after which it would be 504, is far away), logged with the reason; the
// tunnel goes on.
TEST_F(ServerEndToEnd, AnUnusableAnswerToAKnownRequestGets502AtOnce) {
  startAll({"-request-timeout", "120s"});
  fakeTunnelClient fake(server->tunnelPort(), "good", "fake");
  ASSERT_EQ(fake.status(), 101);
  ASSERT_TRUE(server->waitForLog("tunnel online: fake"));
  const struct {
    std::string members;  // after the id
    std::string logged;
  } cases[] = {
      {R"("status_code":"200","header":{},"body_b64":"")",
       "cannot unmarshal string into Response.status_code of type int64"},
      {R"("status_code":200,"header":"text/plain","body_b64":"")",
       "cannot unmarshal string into Response.header of type map[string][]string"},
      {R"("status_code":200,"header":{"X-A":"1"},"body_b64":"")",
       "cannot unmarshal string into Response.header of type []string"},
      {R"("status_code":200,"header":{},"body_b64":"b2s)", "unexpected EOF"},
      {R"("status_code":200,"header":{},"body_b64":"not base64")", "body_b64 is not valid base64"},
  };
  for (const auto& c : cases) {
    auto answer = std::async(std::launch::async, [&] { return get("/x", "fake.t.example"); });
    auto request = fake.nextMessage();
    ASSERT_TRUE(request);
    const std::string id(boost::json::parse(*request).as_object()["id"].as_string());
    fake.sendText(R"({"type":"response","id":")" + id + R"(",)" + c.members + "}");
    auto a = answer.get();
    ASSERT_TRUE(a) << c.members;
    EXPECT_EQ(a->status, 502) << c.members;
    EXPECT_NE(a->body.find("The tunnel client sent an answer that"), std::string::npos) << a->body;
    EXPECT_TRUE(server->waitForLog(c.logged)) << c.members << "\n" << server->log();
  }
  auto m = fetch(server->metricsPort(), "GET", "/metrics", "127.0.0.1");
  ASSERT_TRUE(m);
  EXPECT_NE(m->body.find("pelorin_errors_total{cause=\"bad_response\"} 5\n"), std::string::npos)
      << m->body;
  EXPECT_NE(m->body.find("pelorin_tunnels_online 2\n"), std::string::npos) << m->body;
}

// A client that stops reading loses its tunnel when a write cannot finish; other tunnels
// carry on.
TEST_F(ServerEndToEnd, AClientThatNeverReadsIsDropped) {
  startAll({"-write-timeout", "300ms"});
  // After the upgrade this test never reads from the connection, so the receive buffer fills and
  // the server's writes stop making progress.
  fakeTunnelClient stuck(server->tunnelPort(), "good", "stuck");
  ASSERT_EQ(stuck.status(), 101);
  ASSERT_TRUE(server->waitForLog("tunnel online: stuck"));
  // Far more than the socket buffers hold.
  const std::string body(24 << 20, 'x');
  auto big = fetch(server->publicPort(), "POST", "/up", "stuck.t.example", body, 20s);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 502);
  EXPECT_TRUE(server->waitForLog("tunnel stuck: a write took longer than the write timeout"));
  EXPECT_TRUE(server->waitForLog("tunnel offline: stuck"));
  // The real client's tunnel shares the server with the stuck one and must still answer.
  EXPECT_EQ(get("/")->status, 200);
}

TEST_F(ServerEndToEnd, TunnelOverTls) {
  testing_support::testCertificates certs;
  ASSERT_TRUE(certs.ok);
  // Built here and not through startAll, because the client needs an environment variable that
  // startClient has no way to pass.
  server = std::make_unique<serverProcess>(
      "good\n", std::vector<std::string>{"-tls-cert", certs.certFile, "-tls-key", certs.keyFile});
  ASSERT_TRUE(server->started()) << server->log();
  EXPECT_NE(server->log().find("tunnel listener on wss://"), std::string::npos);
  // SSL_CERT_FILE points OpenSSL's default trust store at the test CA, without which the client
  // would refuse the server's certificate.
  childProcess tlsClient({testing_support::pelorinBinary(), "-plain", "-server",
                          "wss://localhost:" + std::to_string(server->tunnelPort()), "-token",
                          "good", "-subdomain", "demo", app.url()},
                         {.env = {{"SSL_CERT_FILE", certs.caFile}}});
  ASSERT_TRUE(server->waitForLog("tunnel online: demo")) << server->log() << tlsClient.err();
  auto a = get("/");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
}

// A reset connection (no FIN) is noticed by the read the session always has outstanding: the
// request in flight gets 502 at once and the subdomain is free for the next client.
TEST_F(ServerEndToEnd, AResetTunnelIsNoticedAtOnce) {
  startAll();
  auto fake = std::make_unique<fakeTunnelClient>(server->tunnelPort(), "good", "gone");
  ASSERT_EQ(fake->status(), 101);
  ASSERT_TRUE(server->waitForLog("tunnel online: gone"));
  auto answer = std::async(std::launch::async, [&] { return get("/x", "gone.t.example"); });
  ASSERT_TRUE(fake->nextMessage());
  const auto before = std::chrono::steady_clock::now();
  fake->reset();
  auto a = answer.get();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 502);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  fakeTunnelClient next(server->tunnelPort(), "good", "gone");
  EXPECT_EQ(next.status(), 101) << server->log();
}

// A reload sent as soon as the first listener is announced (systemctl reload right after
// start) reloads; it must not find the server without its handler and kill it.
TEST(ServerStart, ASighupRightAfterStartReloads) {
  char tokens[] = "/tmp/pelorin-tokens-XXXXXX";
  const int fd = mkstemp(tokens);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "good\n", 5), 5);
  close(fd);
  childProcess server({serverBinary(), "-domain", "t.example", "-tokens", tokens, "-tunnel-listen",
                       "127.0.0.1:0", "-public-listen", "127.0.0.1:0", "-metrics-listen",
                       "127.0.0.1:0"});
  ASSERT_TRUE(server.waitForErr("tunnel listener on ", 20s)) << server.err();
  server.signal(SIGHUP);
  EXPECT_TRUE(server.waitForErr("tokens reloaded: 1 tokens", 10s)) << server.err();
  EXPECT_FALSE(server.wait(0ms)) << "the server ended: " << server.err();
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(20s), 0) << server.err();
  unlink(tokens);
}

TEST(ServerStart, BadStartsExitWithTheirStatus) {
  struct {
    std::vector<std::string> args;
    int status;
    std::string message;
    bool onStdout = false;  // else on standard error, with nothing on standard output
  } cases[] = {
      {{"-h"}, 0, "Usage: pelorin-server -domain DOMAIN -tokens FILE [flags]\n", true},
      {{"--help"}, 0, "  -threads string\n", true},
      {{"--version"}, 0, "pelorin-server " PELORIN_VERSION "\n", true},
      {{"-version"}, 0, "pelorin-server " PELORIN_VERSION "\n", true},
      {{"-bogus"}, 2, "flag provided but not defined"},
      {{}, 1, "missing -domain (the base domain of public addresses)\nUsage: pelorin-server"},
      {{"-domain", "t.example"}, 1, "missing -tokens"},
      {{"-domain", "t.example", "-tokens", "/nonexistent"}, 1, "cannot read tokens file"},
      {{"-domain", "t.example", "-tokens", "/dev/null", "-metrics-listen", "0.0.0.0:0"},
       1,
       "is not a loopback address"},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    // Ports of its own first (a case's own flags come later and win), so that a case that gets
    // as far as listening neither takes nor fails on the default ports.
    args.insert(args.begin(), {serverBinary(), "-tunnel-listen", "127.0.0.1:0", "-public-listen",
                               "127.0.0.1:0", "-metrics-listen", "127.0.0.1:0"});
    childProcess p(args);
    EXPECT_EQ(p.wait(10s), c.status) << c.message;
    const std::string shown = c.onStdout ? p.out() : p.err();
    EXPECT_NE(shown.find(c.message), std::string::npos) << shown;
    EXPECT_EQ(c.onStdout ? p.err() : p.out(), "") << c.message;
  }
}

}  // namespace
