// The built program against a scripted stream/1 server: negotiation, and exchanges with a
// real local app carried as streams.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

#include "peers/local_app.h"
#include "peers/stream_server.h"
#include "peers/tunnel_server.h"
#include "support/child_process.h"
#include "support/ports.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;
namespace ps = protocol::stream;

// Fills in the scheme and public host that these requests share. The host is separate from any
// Host field in header, and SmallExchangeIsOneMessageEachWay expects it at the app as
// X-Forwarded-Host.
ps::RequestHead head(std::string method, std::string path, protocol::HeaderMap header = {}) {
  return {std::move(method), "http", "k3f9a01c.example.test", std::move(path), std::move(header)};
}

// The values of a field of an answer head; none when it is absent.
std::vector<std::string> values(const ps::AnswerHead& h, const std::string& name) {
  auto it = h.Header.find(name);
  return it == h.Header.end() ? std::vector<std::string>{} : it->second;
}

// Byte i is i * 131 + i / 7 cut to eight bits, so bytes 0, 1, 2 and 7 are 0, 131, 6 and 150. The i
// / 7 term keeps the text from repeating every 256 bytes: it repeats after 1792, which divides
// neither 4096 nor 16 KiB, so blocks of those sizes that are lost or swapped show up in a
// comparison.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + i / 7);
  return s;
}

// pelorin in plain mode between a fresh tunnel server that offers stream/1 and a local app.
struct ClientStreamE2E : ::testing::Test {
  // Members are destroyed in reverse order: the scripted server and the client process object go
  // first, while the tunnel server and the app they talk to still exist. Keep the client declared
  // after both.
  peers::localApp app;
  testTunnelServer server;
  std::unique_ptr<childProcess> client;
  std::unique_ptr<scriptedStreamServer> sp;

  // The order matters: the client is launched, its connection accepted, and then stream/1 offered
  // on it. The window argument goes to the scripted server and bounds what the client may send it
  // unacknowledged; the client's own window is the one in its hello.
  void start(const std::string& local, std::uint32_t window = 64 * 1024) {
    client = std::make_unique<childProcess>(
        std::vector<std::string>{pelorinBinary(), "-plain", "-server", server.url(), "-token", "t",
                                 "-subdomain", "k3f9a01c", local});
    auto peer = server.accept(10s);
    ASSERT_TRUE(peer) << client->err();
    sp = std::make_unique<scriptedStreamServer>(peer, window);
    auto hello = sp->offer(10s);
    ASSERT_TRUE(hello);
    // The whole text is compared, key order and final newline included. 262144 is 256 KiB and does
    // not depend on the window argument, which is 64 KiB by default.
    EXPECT_EQ(*hello, R"({"type":"hello","extensions":["stream/1"],"window":262144})"
                      "\n");
  }
};

TEST_F(ClientStreamE2E, SmallExchangeIsOneMessageEachWay) {
  start(app.url());
  app.route("/api/items", peers::localApp::text(201, "[1,2]", {{"X-Reply", "yes"}}));
  // The final true ends the request together with its opening; calls that pass false leave it open
  // for sendBody or a pipe. The Host field given here must lose to the local address, which is
  // checked on the app's side below.
  auto id =
      sp->open(head("GET", "/api/items?page=2", {{"Accept", {"text/html"}}, {"Host", {"ignored"}}}),
               "", true);
  ASSERT_TRUE(id);
  const auto& got = sp->waitClosed(*id, 10s);
  ASSERT_TRUE(got.head) << client->err();
  EXPECT_EQ(got.head->Status, 201);
  EXPECT_EQ(values(*got.head, "X-Reply"), std::vector<std::string>{"yes"});
  EXPECT_EQ(values(*got.head, "Content-Length"), std::vector<std::string>{"5"});
  EXPECT_FALSE(got.head->Header.contains("Connection"));
  EXPECT_EQ(got.body, "[1,2]");
  EXPECT_TRUE(got.ended);
  // The head, the five body bytes and the end of the stream shared a single message.
  EXPECT_EQ(got.messages, 1);

  auto seen = app.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].requestLine, "GET /api/items?page=2 HTTP/1.1");
  EXPECT_EQ(seen[0].header("Host"), "127.0.0.1:" + std::to_string(app.port()));
  EXPECT_EQ(seen[0].header("X-Forwarded-Host"), "k3f9a01c.example.test");
  EXPECT_EQ(seen[0].header("X-Tunnel-Subdomain"), "k3f9a01c");
  // The visitor sent no Accept-Encoding, so the client must not add one: the app could then
  // compress an answer for a visitor who did not ask for it.
  EXPECT_FALSE(seen[0].has("Accept-Encoding"));
}

TEST_F(ClientStreamE2E, RedirectsAndEncodingsPassUntouched) {
  start(app.url());
  app.route("/login", [](peers::exchange& x) {
    x.reply(302, {{"Location", "/home"}, {"Set-Cookie", "s=1; HttpOnly"}}, "");
  });
  app.route("/z", peers::localApp::gzipped("hello hello hello"));
  // Both streams are opened before either is waited for, so the two exchanges may overlap on the
  // one tunnel.
  auto login = sp->open(head("POST", "/login", {{"Content-Length", {"3"}}}), "a=b", true);
  auto zipped = sp->open(head("GET", "/z"), "", true);
  ASSERT_TRUE(login && zipped);
  const auto& redirect = sp->waitClosed(*login, 10s);
  ASSERT_TRUE(redirect.head) << client->err();
  EXPECT_EQ(redirect.head->Status, 302);
  EXPECT_EQ(values(*redirect.head, "Location"), std::vector<std::string>{"/home"});
  EXPECT_EQ(values(*redirect.head, "Set-Cookie"), std::vector<std::string>{"s=1; HttpOnly"});
  const auto& gz = sp->waitClosed(*zipped, 10s);
  ASSERT_TRUE(gz.head);
  EXPECT_EQ(values(*gz.head, "Content-Encoding"), std::vector<std::string>{"gzip"});
  // Compared in compressed form, so a client that unpacked the body on the way would fail here
  // even though the text was right.
  EXPECT_EQ(gz.body, peers::gzipCompress("hello hello hello"));
  for (const auto& r : app.requests()) EXPECT_NE(r.path, "/home") << "the redirect was followed";
  EXPECT_EQ(app.requests()[0].body, "a=b");
}

TEST_F(ClientStreamE2E, LargeBodiesBothWaysThroughSmallWindows) {
  // With a 16 KiB window the 3 MiB download is 192 windows long, so it finishes only if window
  // space is handed back again and again. The 2 MiB upload likewise fills the client's 256 KiB
  // window eight times over.
  start(app.url(), 16 * 1024);
  const std::string download = pattern(3 << 20);
  app.route("/down", [&](peers::exchange& x) {
    x.replyChunked(200, {{"Content-Type", "application/octet-stream"}},
                   {download.substr(0, 1 << 20), download.substr(1 << 20)});
  });
  app.route("/up",
            [](peers::exchange& x) { x.reply(200, {}, std::to_string(x.request.body.size())); });

  auto down = sp->open(head("GET", "/down"), "", true);
  ASSERT_TRUE(down);
  const auto& d = sp->waitClosed(*down, 30s);
  ASSERT_TRUE(d.head) << client->err();
  // The app answered in chunks, which frame the body on its own connection only. The stream marks
  // its end itself, so the chunked field is dropped, and no length is made up for a body whose
  // size was not announced.
  EXPECT_FALSE(d.head->Header.contains("Transfer-Encoding"));
  EXPECT_FALSE(d.head->Header.contains("Content-Length"));
  EXPECT_TRUE(d.ended);
  // A plain truth check, so that a mismatch prints the size and not megabytes of bytes.
  EXPECT_TRUE(d.body == download) << d.body.size() << " bytes";

  const std::string upload = pattern(2 << 20);
  // The opening carries the first 4096 bytes and leaves the request open; the other 2093056 follow
  // through sendBody. Content-Length announces the whole body.
  auto up = sp->open(head("POST", "/up", {{"Content-Length", {std::to_string(upload.size())}}}),
                     upload.substr(0, 4096), false);
  ASSERT_TRUE(up);
  ASSERT_TRUE(sp->sendBody(*up, std::string_view(upload).substr(4096), 30s));
  const auto& u = sp->waitClosed(*up, 30s);
  ASSERT_TRUE(u.head) << client->err();
  EXPECT_EQ(u.body, std::to_string(upload.size()));
  EXPECT_EQ(app.requests().back().body, upload);
}

// Streams take the app's kept connections as other exchanges do. One the app closed while it
// was idle is noticed by the stream that took it: a request with nothing fed goes once more on
// a new connection, and a fed body, which cannot be sent again, is never sent twice.
TEST_F(ClientStreamE2E, StreamsReuseKeptConnectionsAndRetryOnlyWhatCanBeSentAgain) {
  start(app.url());
  auto calls = std::make_shared<std::atomic<int>>(0);
  app.route("/drop", [calls](peers::exchange& x) {
    // The second request finds its connection closed unanswered.
    if (++*calls == 2) return x.close();
    x.reply(200, {}, "answer " + std::to_string(calls->load()));
  });
  // Runs one exchange to its close. A POST puts one byte in the opening and feeds the rest, which
  // makes its body one that cannot be sent again. The record is returned by value, and is empty
  // when no stream could be opened.
  auto exchange = [&](const std::string& method, const std::string& body) {
    auto id =
        method == "GET"
            ? sp->open(head("GET", "/drop"), "", true)
            : sp->open(head("POST", "/drop", {{"Content-Length", {std::to_string(body.size())}}}),
                       body.substr(0, 1), false);
    EXPECT_TRUE(id);
    if (id && method != "GET") {
      EXPECT_TRUE(sp->sendBody(*id, std::string_view(body).substr(1), 10s));
    }
    return id ? sp->waitClosed(*id, 10s) : scriptedStreamServer::streamRecord{};
  };

  // The counter runs ahead of the exchanges: the first GET is call 1, the second is call 2, closed
  // unanswered, and its repeat is call 3, hence "answer 3". The POST is then call 4, so three
  // exchanges leave four requests at the app.
  auto first = exchange("GET", "");
  EXPECT_EQ(first.body, "answer 1") << client->err();
  auto retried = exchange("GET", "");
  EXPECT_EQ(retried.body, "answer 3") << "sent once more, on a new connection";
  auto kept = exchange("POST", "fed body");
  EXPECT_EQ(kept.body, "answer 4");
  auto seen = app.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].connection, seen[0].connection);
  EXPECT_NE(seen[2].connection, seen[1].connection);
  EXPECT_EQ(seen[3].connection, seen[2].connection) << "a fed body goes on a kept connection";
  EXPECT_EQ(seen[3].body, "fed body");

  *calls = 1;
  // With the counter back at 1 this POST is call 2 and finds its connection closed. It adds one
  // request to the earlier four; a repeat would make six and be answered.
  auto dropped = exchange("POST", "fed once");
  ASSERT_TRUE(dropped.reset) << "answered: " << dropped.body;
  EXPECT_EQ(*dropped.reset, ps::resetCode::failed);
  EXPECT_EQ(app.requests().size(), 5u) << "a fed body is not sent again";
}

TEST_F(ClientStreamE2E, AnUpgradeGoesToTheAppWithItsPairAndA101OpensThePipe) {
  start(app.url());
  // An app that switches, says one thing and shuts its side: the pipe's answer direction.
  app.route("/ws", [](peers::exchange& x) {
    // HELLO is written together with the 101 head, so the client may read both at once. Bytes
    // after the blank line already belong to the pipe and must be passed on, not dropped with the
    // head.
    x.writeRaw(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
        "Upgrade\r\n\r\nHELLO");
    x.close();
  });
  // The request side stays open, since after a 101 it is the visitor's direction of the pipe.
  auto id = sp->open(head("GET", "/ws",
                          {{"Connection", {"Upgrade"}},
                           {"Upgrade", {"websocket"}},
                           {"Sec-WebSocket-Key", {"dGhlIHNhbXBsZSBub25jZQ=="}},
                           {"Sec-WebSocket-Version", {"13"}}}),
                     "", false);
  ASSERT_TRUE(id);
  const auto& got = sp->waitClosed(*id, 10s);
  ASSERT_TRUE(got.head) << client->err();
  EXPECT_EQ(got.head->Status, 101);
  EXPECT_EQ(values(*got.head, "Upgrade"), std::vector<std::string>{"websocket"});
  // Connection is dropped from an ordinary answer, as the small exchange checks, but a 101 needs
  // it beside Upgrade for the visitor's handshake.
  EXPECT_EQ(values(*got.head, "Connection"), std::vector<std::string>{"Upgrade"});
  EXPECT_EQ(got.body, "HELLO");
  EXPECT_TRUE(got.ended);
  auto seen = app.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Upgrade"), "websocket");
  EXPECT_EQ(seen[0].header("Connection"), "Upgrade");
  // An open request without a Content-Length must not be sent chunked here: an upgrade has no body
  // to frame.
  EXPECT_FALSE(seen[0].has("Transfer-Encoding"));
}

TEST_F(ClientStreamE2E, TheVisitorGoneClosesTheAppsConnectionAtOnce) {
  start(app.url());
  // Shared with the route, which may outlive this body when an assertion ends it early.
  auto closedAt = std::make_shared<std::promise<std::chrono::steady_clock::time_point>>();
  // An endless event stream: it writes until its connection is gone.
  app.route("/events", [closedAt](peers::exchange& x) {
    x.writeRaw("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n");
    // Left alone, the loop runs for at least 20 s (1000 pauses of 20 ms). A failed write ends it
    // sooner, and that is the moment being measured.
    for (int i = 0; i < 1000 && x.tryWrite("data: tick\n\n"); ++i) x.stall(20ms);
    closedAt->set_value(std::chrono::steady_clock::now());
  });
  auto id = sp->open(head("GET", "/events"), "", true);
  ASSERT_TRUE(id);
  // Two events of 12 bytes make 24. The stream is not expected to close here, so each waitClosed
  // serves as a 50 ms wait for more data, for about 5 s at most.
  for (int i = 0; i < 100 && sp->record(*id).body.size() < 24; ++i) sp->waitClosed(*id, 50ms);
  ASSERT_GE(sp->record(*id).body.size(), 24u) << client->err();
  ASSERT_TRUE(sp->mux().reset(*id, ps::resetCode::cancel, "the visitor went away"));
  // The clock is read after the flush, so the second allowed below covers the client's reaction
  // and not the sending of the reset.
  sp->flush();
  const auto resetAt = std::chrono::steady_clock::now();
  auto closed = closedAt->get_future();
  ASSERT_EQ(closed.wait_for(5s), std::future_status::ready);
  EXPECT_LT(closed.get() - resetAt, 1s);
}

TEST_F(ClientStreamE2E, AnAnswerCutByTheAppIsResetAfterItsHead) {
  start(app.url());
  app.route("/cut", [](peers::exchange& x) {
    x.writeRaw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    x.close();
  });
  auto id = sp->open(head("GET", "/cut"), "", true);
  ASSERT_TRUE(id);
  const auto& got = sp->waitClosed(*id, 10s);
  ASSERT_TRUE(got.head) << client->err();
  // The head has already gone out promising 100 bytes when the app stops after ten, so the status
  // can no longer change and a reset is the way left to report the cut.
  EXPECT_EQ(values(*got.head, "Content-Length"), std::vector<std::string>{"100"});
  ASSERT_TRUE(got.reset);
  EXPECT_EQ(*got.reset, ps::resetCode::failed);
  EXPECT_FALSE(got.ended);
  // How many of the ten bytes arrive before the reset is left open.
  EXPECT_LT(got.body.size(), 100u);
}

TEST_F(ClientStreamE2E, FailuresAndBaseRequestsOnASwitchedTunnel) {
  // Nothing listens at the local URL: the stream is reset with the failure's text.
  start("http://127.0.0.1:" + std::to_string(unusedLoopbackPort()));
  auto id = sp->open(head("GET", "/"), "", true);
  ASSERT_TRUE(id);
  const auto& got = sp->waitClosed(*id, 20s);
  ASSERT_TRUE(got.reset) << client->err();
  EXPECT_EQ(*got.reset, ps::resetCode::failed);
  EXPECT_NE(got.reason.find("connect"), std::string::npos) << got.reason;
  // The connection failed before there was any answer, so the reset comes without a head, unlike
  // an answer cut halfway.
  EXPECT_FALSE(got.head);

  // A base Request is still answered with a Response.
  sp->peer().sendText(
      R"({"type":"request","id":"b-1","method":"GET","scheme":"http","host":"k3f9a01c.example.test","path":"/","header":{},"body_b64":""})");
  // The failed stream must leave the tunnel usable. The reply is a text frame (opcode 1), and the
  // same refused connection is reported as status 502 instead of a reset.
  auto m = sp->peer().nextMessage(20s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->opcode, 1);
  EXPECT_TRUE(m->payload.starts_with(R"({"type":"response","id":"b-1","status_code":502)"))
      << m->payload;
}

// Offers stream/2 alone, which the client must not take for stream/1. The request follows the
// hello without a wait, and the first message back has to be its Response, so a hello sent in
// reply would fail the test.
TEST(ClientStreamE2EBase, AnOfferWithoutStream1LeavesTheBaseClient) {
  testTunnelServer server;
  childProcess client({pelorinBinary(), "-plain", "-server", server.url(), "-token", "t",
                       "-subdomain", "k3f9a01c",
                       "http://127.0.0.1:" + std::to_string(unusedLoopbackPort())});
  auto peer = server.accept(10s);
  ASSERT_TRUE(peer) << client.err();
  peer->sendText(R"({"type":"hello","extensions":["stream/2"],"window":65536})");
  peer->sendText(
      R"({"type":"request","id":"b-1","method":"GET","scheme":"http","host":"k3f9a01c.example.test","path":"/","header":{},"body_b64":""})");
  auto m = peer->nextMessage(20s);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->payload.starts_with(R"({"type":"response","id":"b-1")")) << m->payload;
}

}  // namespace
