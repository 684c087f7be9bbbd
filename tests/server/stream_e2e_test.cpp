// pelorin-server on a switched tunnel, end to end: the real server between raw visitors and a
// scripted stream/1 client (stream_peer.h), which plays the client and its app.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>

#include <boost/json.hpp>

#include "peers/test_certs.h"
#include "server/server_harness.h"
#include "server/stream_peer.h"
#include "server/tls_visitor.h"

namespace {

using namespace server_tests;
using namespace protocol::stream;
using protocol::HeaderMap;

constexpr std::string_view host = "demo.t.example";

std::string get(std::string_view target, std::string_view version = "HTTP/1.1",
                std::string_view extra = "") {
  return "GET " + std::string(target) + " " + std::string(version) +
         "\r\nHost: " + std::string(host) + "\r\n" + std::string(extra) + "\r\n";
}

bool has(const HeaderMap& h, std::string_view name) {
  return h.find(name) != h.end();
}

struct StreamServer : ::testing::Test {
  std::unique_ptr<serverProcess> server;
  std::unique_ptr<streamPeer> peer;

  void startAll(std::vector<std::string> flags = {}, std::uint32_t window = defaultWindow) {
    server = std::make_unique<serverProcess>("good\n", std::move(flags));
    ASSERT_TRUE(server->started()) << server->log();
    peer = std::make_unique<streamPeer>(*server, "good", "demo", window);
    ASSERT_TRUE(server->waitForLog("tunnel demo: streams on")) << server->log();
  }

  std::unique_ptr<httpConnection> visit(std::string_view request) {
    auto c = std::make_unique<httpConnection>(server->publicPort());
    EXPECT_TRUE(c->send(request));
    return c;
  }

  // The visitor's answer, read on a thread of its own while the peer is pumped.
  std::optional<httpAnswer> answerWhilePumping(httpConnection& c, bool head = false) {
    auto a = std::async(std::launch::async, [&] { return c.read(10s, head); });
    peer->pumpUntil([&] { return a.wait_for(0s) == std::future_status::ready; });
    return a.get();
  }
};

// The offer comes first; only a first hello that names stream/1 switches the tunnel, and every
// other one leaves the client on the base protocol, its requests answered as ever.
TEST(StreamNegotiation, OnlyAFirstHelloNamingTheExtensionSwitches) {
  serverProcess server("good\n", {"-stream-window", "4096"});
  ASSERT_TRUE(server.started()) << server.log();
  const struct {
    std::string subdomain;
    std::vector<std::string> hellos;
    std::string logged;  // what shows the server has read them; empty: nothing
    bool switched;
  } cases[] = {
      {"yes", {R"({"type":"hello","extensions":["stream/1"],"window":1024})"}, "streams on", true},
      {"other",
       {R"({"type":"hello","extensions":["other/2"]})"},
       "the client takes no stream extension",
       false},
      {"broken",
       {R"({"type":"hello","extensions":"stream/1"})"},
       "ignored a hello that does not decode",
       false},
      {"late",
       {R"({"type":"hello","extensions":[]})", R"({"type":"hello","extensions":["stream/1"]})"},
       "ignored a second hello",
       false},
      {"silent", {""}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subdomain);
    streamPeer peer(server, "good", c.subdomain, defaultWindow, c.hellos[0]);
    EXPECT_EQ(peer.offer(), R"({"type":"hello","extensions":["stream/1"],"window":4096})"
                            "\n");
    for (std::size_t i = 1; i < c.hellos.size(); ++i) peer.socket().sendText(c.hellos[i]);
    if (!c.logged.empty()) {
      ASSERT_TRUE(server.waitForLog("tunnel " + c.subdomain + ": " + c.logged)) << server.log();
    }

    httpConnection visitor(server.publicPort());
    visitor.send("GET /n HTTP/1.1\r\nHost: " + c.subdomain + ".t.example\r\n\r\n");
    ASSERT_TRUE(
        peer.pumpUntil([&] { return !peer.texts().empty() || peer.mux().openStreams() > 0; }));
    if (c.switched) {
      ASSERT_TRUE(peer.texts().empty()) << peer.texts()[0];
      peer.answer(1, 200, {{"Content-Length", {"6"}}}, "stream", true);
    } else {
      ASSERT_EQ(peer.texts().size(), 1u);
      auto request = boost::json::parse(peer.texts()[0]).as_object();
      EXPECT_EQ(request["type"].as_string(), "request");
      peer.socket().sendText(R"({"type":"response","id":")" +
                             std::string(request["id"].as_string()) +
                             R"(","status_code":200,"header":{},"body_b64":"YmFzZQ=="})");
    }
    auto a = visitor.read();
    ASSERT_TRUE(a) << server.log();
    EXPECT_EQ(a->body, c.switched ? "stream" : "base");
  }
}

// A small exchange is one message each way; the request head has the base translation's
// fields with Content-Length kept, and hop-by-hop fields go neither way.
TEST_F(StreamServer, ASmallExchangeIsOneMessageEachWayAndKeepsTheConnection) {
  startAll();
  auto visitor = visit(
      "POST /api?x=1 HTTP/1.1\r\nHost: demo.t.example\r\nX-A: 1\r\nTE: trailers\r\n"
      "Connection: keep-alive, X-Gone\r\nX-Gone: no\r\nContent-Length: 4\r\n\r\nping");
  const auto id = peer->nextStream();
  ASSERT_NE(id, 0u) << server->log();
  const auto& s = peer->stream(id);
  EXPECT_EQ(s.messages, 1);
  EXPECT_TRUE(s.headEnded);
  EXPECT_EQ(s.body, "ping");
  EXPECT_EQ(s.head.Method, "POST");
  EXPECT_EQ(s.head.Path, "/api?x=1");
  EXPECT_EQ(s.head.Host, host);
  EXPECT_EQ(s.head.Scheme, "http");
  const HeaderMap expected{{"Content-Length", {"4"}},
                           {"X-A", {"1"}},
                           {"X-Forwarded-For", {"127.0.0.1"}},
                           {"X-Forwarded-Proto", {"http"}}};
  EXPECT_EQ(s.head.Header, expected);

  peer->answer(id, 201, {{"Content-Length", {"2"}}, {"Keep-Alive", {"timeout=5"}}, {"X-B", {"b"}}},
               "hi", true);
  auto a = answerWhilePumping(*visitor);
  ASSERT_TRUE(a) << server->log();
  EXPECT_EQ(a->status, 201);
  EXPECT_EQ(a->body, "hi");
  EXPECT_EQ(a->header("X-B"), "b");
  EXPECT_FALSE(a->header("Keep-Alive"));
  EXPECT_TRUE(a->header("Date"));

  // The connection goes on: a HEAD keeps its length and has no body; a 204 has neither.
  visitor->send("HEAD /h HTTP/1.1\r\nHost: demo.t.example\r\n\r\n");
  const auto second = peer->nextStream();
  ASSERT_GT(second, id);
  peer->answer(second, 200, {{"Content-Length", {"100"}}}, {}, true);
  auto h = answerWhilePumping(*visitor, true);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->header("Content-Length"), "100");
  visitor->send(get("/none"));
  const auto third = peer->nextStream();
  peer->answer(third, 204, {}, {}, true);
  auto none = answerWhilePumping(*visitor);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 204);
  EXPECT_FALSE(none->header("Content-Length"));
  EXPECT_TRUE(server->waitForLog("\"POST /api?x=1 HTTP/1.1\" 201 2 "));
  EXPECT_EQ(peer->violations(), 0);
}

// Bodies over the window go through both ways, the sender stopping while its receiver does not
// take the bytes: the upload while the peer grants nothing, the download while the visitor
// does not read.
TEST_F(StreamServer, BodiesLargerThanTheWindowArePacedBothWays) {
  startAll({"-stream-window", "65536"}, 65536);
  std::string upload(1 << 20, 'u');
  for (std::size_t i = 0; i < upload.size(); i += 4093) upload[i] = static_cast<char>(i);
  httpConnection visitor(server->publicPort());
  auto sending = std::async(std::launch::async, [&] {
    return visitor.send("PUT /up HTTP/1.1\r\nHost: demo.t.example\r\nContent-Length: " +
                        std::to_string(upload.size()) + "\r\n\r\n" + upload);
  });
  peer->autoDrain(false);
  const auto id = peer->nextStream();
  ASSERT_NE(id, 0u);
  auto& s = peer->stream(id);
  EXPECT_EQ(s.head.Header.at("Content-Length"), std::vector<std::string>{"1048576"});
  ASSERT_TRUE(peer->pumpUntil([&] { return s.body.size() == 65536; }));
  peer->pumpFor(300ms);
  EXPECT_EQ(s.body.size(), 65536u);  // no credit, nothing more read
  ASSERT_TRUE(peer->mux().drained(id, s.body.size()));
  peer->autoDrain(true);
  ASSERT_TRUE(peer->pumpUntil([&] { return s.ended; }, 30s));
  EXPECT_TRUE(s.body == upload);
  EXPECT_TRUE(sending.get());

  // 32 MiB is more than the sockets between the server and a visitor that does not read hold.
  std::string download(32 << 20, 'd');
  for (std::size_t i = 0; i < download.size(); i += 4099) download[i] = static_cast<char>(i);
  peer->answer(id, 200, {{"Content-Length", {std::to_string(download.size())}}}, {}, false);
  const auto stalled = peer->sendAll(id, download, true, 0, 2s);
  EXPECT_LT(stalled, download.size());
  auto reading = std::async(std::launch::async, [&] { return visitor.read(60s); });
  EXPECT_EQ(peer->sendAll(id, download, true, stalled, 60s), download.size());
  auto a = reading.get();
  ASSERT_TRUE(a) << server->log();
  EXPECT_TRUE(a->body == download);
  EXPECT_EQ(peer->violations(), 0);
}

// Streams at once keep apart: while one visitor holds a download it does not read, every other
// exchange of the tunnel is served, each body back to its own visitor.
TEST_F(StreamServer, ManyStreamsAtOnceAndOneStalledDoNotMix) {
  startAll({"-stream-window", "65536"}, 65536);
  httpConnection stalled(server->publicPort());
  ASSERT_TRUE(stalled.send(get("/huge")));
  const auto huge = peer->nextStream();
  ASSERT_NE(huge, 0u);
  const std::string download(32 << 20, 'h');
  peer->answer(huge, 200, {}, {}, false);
  const auto held = peer->sendAll(huge, download, true, 0, 2s);
  ASSERT_LT(held, download.size());

  constexpr int visitors = 24;
  std::vector<std::future<std::optional<httpAnswer>>> answers;
  std::vector<std::string> bodies;
  for (int i = 0; i < visitors; ++i)
    bodies.push_back(std::string(100'000 + i, static_cast<char>('a' + i)));
  for (int i = 0; i < visitors; ++i) {
    answers.push_back(std::async(std::launch::async, [&, i] {
      httpConnection c(server->publicPort());
      c.send(requestText("POST", "/echo/" + std::to_string(i), host, "", bodies[i]));
      return c.read(30s);
    }));
  }
  // Each upload comes back as its answer once it has arrived whole.
  std::map<std::uint32_t, bool> answered;
  ASSERT_TRUE(peer->pumpUntil(
      [&] {
        for (std::uint32_t id = huge + 1; id <= huge + visitors; ++id) {
          auto& s = peer->stream(id);
          if (s.ended && !answered[id]) {
            answered[id] = true;
            peer->answer(id, 200, {{"X-Path", {s.head.Path}}}, {}, false);
            EXPECT_EQ(peer->sendAll(id, s.body, true, 0, 10s), s.body.size());
          }
        }
        return std::ranges::all_of(
            answers, [](auto& a) { return a.wait_for(0s) == std::future_status::ready; });
      },
      30s));
  for (int i = 0; i < visitors; ++i) {
    auto a = answers[i].get();
    ASSERT_TRUE(a) << i;
    EXPECT_EQ(a->header("X-Path"), "/echo/" + std::to_string(i));
    EXPECT_TRUE(a->body == bodies[i]) << i;
  }
  EXPECT_LT(peer->mux().credit(huge), 65536);  // the download still waits for its visitor
  EXPECT_EQ(peer->violations(), 0);
}

// Without a length the answer is chunked for HTTP/1.1 and delimited by the connection's end
// for HTTP/1.0; either way each piece reaches the visitor as it comes.
TEST_F(StreamServer, AnswersWithoutALengthStreamToBothVersions) {
  startAll();
  for (std::string_view version : {"HTTP/1.1", "HTTP/1.0"}) {
    SCOPED_TRACE(version);
    auto visitor = visit(get("/events", version));
    const auto id = peer->nextStream();
    ASSERT_NE(id, 0u);
    peer->answer(id, 200, {{"Content-Type", {"text/event-stream"}}}, "data: 1\n\n", false);
    std::string raw;
    while (raw.find("data: 1") == std::string::npos && !visitor->sawEnd())
      raw += visitor->readRaw(1, 5s);
    ASSERT_NE(raw.find("data: 1"), std::string::npos) << raw;
    peer->send(id, "data: 2\n\n", true);
    if (version == "HTTP/1.1") {
      while (!raw.ends_with("0\r\n\r\n") && !visitor->sawEnd()) raw += visitor->readRaw(1, 5s);
      EXPECT_TRUE(raw.starts_with("HTTP/1.1 200 OK\r\n")) << raw;
      EXPECT_NE(raw.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << raw;
      EXPECT_TRUE(raw.ends_with("\r\n\r\n9\r\ndata: 1\n\n\r\n9\r\ndata: 2\n\n\r\n0\r\n\r\n"))
          << raw;
      EXPECT_FALSE(visitor->sawEnd());
    } else {
      raw += visitor->readRaw(SIZE_MAX, 5s);
      EXPECT_TRUE(visitor->sawEnd());
      EXPECT_TRUE(raw.starts_with("HTTP/1.0 200 OK\r\n")) << raw;
      EXPECT_EQ(raw.find("Transfer-Encoding"), std::string::npos) << raw;
      EXPECT_NE(raw.find("Connection: close\r\n"), std::string::npos) << raw;
      EXPECT_TRUE(raw.ends_with("\r\n\r\ndata: 1\n\ndata: 2\n\n")) << raw;
    }
  }

  // A chunked request body arrives as its content, framed by the stream alone.
  auto visitor = visit(
      "POST /c HTTP/1.1\r\nHost: demo.t.example\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  const auto id = peer->nextStream();
  auto& s = peer->stream(id);
  ASSERT_TRUE(peer->pumpUntil([&] { return s.ended; }));
  EXPECT_EQ(s.body, "hello world");
  EXPECT_FALSE(has(s.head.Header, "Transfer-Encoding"));
  EXPECT_FALSE(has(s.head.Header, "Content-Length"));
}

// An upgrade is a byte pipe after the 101, each side's end passed on; one answered otherwise
// is an ordinary exchange whose request direction the server ends at once.
TEST_F(StreamServer, AnUpgradeBecomesAPipeBothWays) {
  startAll();
  const std::string upgrade =
      "Upgrade: websocket\r\nConnection: keep-alive, Upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  auto visitor = visit(get("/ws", "HTTP/1.1", upgrade));
  const auto id = peer->nextStream();
  ASSERT_NE(id, 0u);
  auto& s = peer->stream(id);
  EXPECT_FALSE(s.headEnded);
  EXPECT_EQ(s.head.Header.at("Upgrade"), std::vector<std::string>{"websocket"});
  EXPECT_EQ(s.head.Header.at("Connection"), std::vector<std::string>{"Upgrade"});
  EXPECT_TRUE(has(s.head.Header, "Sec-WebSocket-Key"));

  peer->answer(id, 101,
               {{"Connection", {"Upgrade"}},
                {"Sec-WebSocket-Accept", {"s3pPLMBiTxaQ9kYGzzhZRbK+xOo="}},
                {"Upgrade", {"websocket"}}},
               "\x81\x02hi", false);
  std::string raw;
  while (!raw.ends_with("\x81\x02hi") && !visitor->sawEnd()) raw += visitor->readRaw(1, 5s);
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << raw;
  EXPECT_NE(raw.find("Upgrade: websocket\r\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("Connection: Upgrade\r\n"), std::string::npos) << raw;

  const std::string frame("\x81\x85\x01\x02\x03\x04zzzzz", 11);
  visitor->send(frame);
  ASSERT_TRUE(peer->pumpUntil([&] { return s.body == frame; })) << s.body;
  peer->send(id, "from app", false);
  EXPECT_EQ(visitor->readRaw(8, 5s), "from app");
  visitor->shutdownSend();
  ASSERT_TRUE(peer->pumpUntil([&] { return s.ended; }));
  peer->send(id, {}, true);
  EXPECT_EQ(visitor->readRaw(SIZE_MAX, 5s), "");
  EXPECT_TRUE(visitor->sawEnd());
  EXPECT_TRUE(server->waitForLog("\"GET /ws HTTP/1.1\" 101 12 "));

  auto refused = visit(get("/ws", "HTTP/1.1", upgrade));
  const auto plain = peer->nextStream();
  peer->answer(plain, 426, {{"Content-Length", {"0"}}}, {}, true);
  auto a = answerWhilePumping(*refused);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 426);
  EXPECT_TRUE(peer->pumpUntil([&] { return peer->stream(plain).ended; }));
  EXPECT_EQ(peer->violations(), 0);
}

// A reset before the answer head gives the visitor a page with the reason; the tunnel goes on.
TEST_F(StreamServer, AResetBeforeTheHeadIsAnsweredWithItsPage) {
  startAll();
  const struct {
    resetCode code;
    std::string reason;
    int status;
    std::string text;
  } cases[] = {
      {resetCode::failed, "dial tcp 127.0.0.1:3000: connection refused", 502,
       "The tunnel client could not complete the request: dial tcp 127.0.0.1:3000: connection "
       "refused"},
      {resetCode::refused, "too many streams open", 503, "too many streams open"},
      {resetCode::cancel, "", 502, "The tunnel client could not complete the request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    auto visitor = visit(get("/r"));
    const auto id = peer->nextStream();
    ASSERT_NE(id, 0u);
    peer->reset(id, c.code, c.reason);
    auto a = answerWhilePumping(*visitor);
    ASSERT_TRUE(a) << server->log();
    EXPECT_EQ(a->status, c.status);
    EXPECT_NE(a->body.find(c.text), std::string::npos) << a->body;
  }
}

// Once the head has gone to the visitor, a reset or a body that does not match its length cuts
// the answer: the connection closes before the answer looks complete.
TEST_F(StreamServer, AfterTheHeadAnAnswerThatCannotEndWellIsCut) {
  startAll();
  const struct {
    std::string name;
    HeaderMap header;
    std::string piece;
    bool end;                           // the piece ends the answer
    std::optional<resetCode> byPeer;    // a reset the peer sends after it
    std::optional<resetCode> byServer;  // the reset the peer hears
  } cases[] = {
      {"reset mid-length", {{"Content-Length", {"10"}}}, "12345", false, resetCode::failed, {}},
      {"reset mid-chunks", {}, "12345", false, resetCode::failed, {}},
      // Ended both ways, the stream is closed: no reset can follow, only the cut.
      {"short of the length", {{"Content-Length", {"10"}}}, "12345", true, {}, {}},
      {"past the length", {{"Content-Length", {"3"}}}, "12345", false, {}, resetCode::protocol},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto visitor = visit(get("/cut"));
    const auto id = peer->nextStream();
    ASSERT_NE(id, 0u);
    peer->answer(id, 200, c.header, {}, false);
    peer->send(id, c.piece, c.end);
    if (c.byPeer) peer->reset(id, *c.byPeer, "the app closed its connection");
    if (c.byServer) {
      ASSERT_TRUE(peer->pumpUntil([&] { return peer->stream(id).reset.has_value(); }));
      EXPECT_EQ(peer->stream(id).reset, c.byServer);
    }
    const std::string raw = visitor->readRaw(SIZE_MAX, 5s);
    EXPECT_TRUE(visitor->sawEnd()) << raw;
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 200 OK\r\n")) << raw;
    EXPECT_FALSE(raw.ends_with("0\r\n\r\n")) << raw;
    EXPECT_FALSE(raw.ends_with("\r\n\r\n1234567890")) << raw;
  }
}

// The visitor leaving resets its stream at once, waiting or mid-answer; the tunnel's end gives
// every stream its 502 or its cut.
TEST_F(StreamServer, TheVisitorOrTheTunnelGoneEndsItsStreams) {
  startAll();
  for (bool answered : {false, true}) {
    SCOPED_TRACE(answered);
    auto visitor = visit(get("/gone"));
    const auto id = peer->nextStream();
    ASSERT_NE(id, 0u);
    if (answered) peer->answer(id, 200, {}, "part", false);
    if (answered) {
      EXPECT_NE(visitor->readRaw(SIZE_MAX, 200ms).find("part"), std::string::npos);
    }
    visitor->closeNow();
    ASSERT_TRUE(peer->pumpUntil([&] { return peer->stream(id).reset.has_value(); }, 2s));
    EXPECT_EQ(peer->stream(id).reset, resetCode::cancel);
  }

  auto waiting = visit(get("/waiting"));
  const auto first = peer->nextStream();
  auto midway = visit(get("/midway"));
  const auto second = peer->nextStream();
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  peer->answer(second, 200, {}, "half", false);
  EXPECT_NE(midway->readRaw(SIZE_MAX, 200ms).find("half"), std::string::npos);
  peer->socket().reset();
  auto a = waiting->read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 502);
  EXPECT_NE(a->body.find("The tunnel client went away before answering."), std::string::npos);
  const std::string rest = midway->readRaw(SIZE_MAX, 5s);
  EXPECT_TRUE(midway->sawEnd());
  EXPECT_FALSE(rest.ends_with("0\r\n\r\n")) << rest;
}

// A head that does not decode resets its stream alone; a frame that does not decode ends the
// tunnel with 1002, and its streams with it.
TEST_F(StreamServer, ABadHeadResetsItsStreamAndABadFrameTheTunnel) {
  startAll();
  auto first = visit(get("/bad-head"));
  const auto id = peer->nextStream();
  ASSERT_NE(id, 0u);
  peer->socket().sendMessage(encodeHead(id, true, R"({"status":"200","header":{}})", "").value(),
                             true);
  auto a = answerWhilePumping(*first);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 502);
  EXPECT_NE(a->body.find("The tunnel client could not complete the request: "), std::string::npos)
      << a->body;
  ASSERT_TRUE(peer->pumpUntil([&] { return peer->stream(id).reset.has_value(); }));
  EXPECT_EQ(peer->stream(id).reset, resetCode::protocol);

  auto second = visit(get("/bad-frame"));
  ASSERT_NE(peer->nextStream(), 0u);
  peer->socket().sendMessage(std::string("\x09\x00\x00\x00\x00\x01", 6), true);
  EXPECT_FALSE(peer->pumpUntil([] { return false; }, 5s));
  EXPECT_EQ(peer->socket().closeCode(), 1002);
  auto gone = second->read();
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 502);
  EXPECT_TRUE(server->waitForLog("tunnel demo: a stream message that does not decode"));
}

// The request timeout runs until the answer's head and no longer.
TEST_F(StreamServer, TheRequestTimeoutEndsAtTheHead) {
  startAll({"-request-timeout", "1s"});
  auto slow = visit(get("/slow"));
  const auto unanswered = peer->nextStream();
  auto lasting = visit(get("/lasting"));
  const auto answered = peer->nextStream();
  ASSERT_NE(answered, 0u);
  peer->answer(answered, 200, {}, "begun ", false);
  auto a = answerWhilePumping(*slow);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 504);
  EXPECT_NE(a->body.find("The tunnel client did not answer within 1 s."), std::string::npos);
  ASSERT_TRUE(peer->pumpUntil([&] { return peer->stream(unanswered).reset.has_value(); }));
  EXPECT_EQ(peer->stream(unanswered).reset, resetCode::timeout);

  peer->pumpFor(1500ms);
  peer->send(answered, "and done", true);
  auto late = lasting->read();
  ASSERT_TRUE(late) << server->log();
  EXPECT_EQ(late->body, "begun and done");
}

// -max-stream-body: a Content-Length over it is refused before any stream; a chunked body is
// reset once it passes it.
TEST_F(StreamServer, MaxStreamBodyRefusesOrResets) {
  startAll({"-max-stream-body", "1KiB", "-max-body", "1"});
  auto fits = visit("POST /fits HTTP/1.1\r\nHost: demo.t.example\r\nContent-Length: 1024\r\n\r\n" +
                    std::string(1024, 'f'));
  const auto id = peer->nextStream();
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(peer->pumpUntil([&] { return peer->stream(id).ended; }));
  peer->answer(id, 200, {{"Content-Length", {"0"}}}, {}, true);
  auto ok = answerWhilePumping(*fits);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);

  // Refused, an upload still gets its answer however much of it keeps coming.
  httpConnection big(server->publicPort());
  const std::string huge(8 << 20, 'b');
  auto sending = std::async(std::launch::async, [&] {
    return big.send("POST /big HTTP/1.1\r\nHost: demo.t.example\r\nContent-Length: " +
                    std::to_string(huge.size()) + "\r\n\r\n" + huge);
  });
  auto refused = answerWhilePumping(big);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
  EXPECT_EQ(peer->mux().openStreams(), 0u);
  EXPECT_TRUE(big.waitClosed(5s));
  sending.get();

  const std::string chunk = "258\r\n" + std::string(600, 'c') + "\r\n";
  auto chunked = visit(
      "POST /chunked HTTP/1.1\r\nHost: demo.t.example\r\n"
      "Transfer-Encoding: chunked\r\n\r\n" +
      chunk);
  const auto streamed = peer->nextStream();
  ASSERT_NE(streamed, 0u);
  chunked->send(chunk);
  auto cut = answerWhilePumping(*chunked);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->status, 413);
  ASSERT_TRUE(peer->pumpUntil([&] { return peer->stream(streamed).reset.has_value(); }));
  EXPECT_EQ(peer->stream(streamed).reset, resetCode::tooLarge);
}

// Over HTTPS the same: the watch on the connection while the answer runs gives way to the
// next request on it.
TEST_F(StreamServer, HttpsVisitorsKeepTheirConnection) {
  testing_support::testCertificates certs;
  ASSERT_TRUE(certs.ok);
  std::string cert, key;
  ASSERT_TRUE(certs.make("wild", "DNS:t.example,DNS:*.t.example", cert, key));
  startAll({"-public-tls-cert", cert, "-public-tls-key", key});
  tlsVisitor visitor(server->publicPort(), "demo.t.example", certs.caFile);
  ASSERT_TRUE(visitor.connected()) << visitor.error();
  for (std::string_view piece : {"first", "second"}) {
    ASSERT_TRUE(visitor.send(get("/tls")));
    const auto id = peer->nextStream();
    ASSERT_NE(id, 0u);
    EXPECT_EQ(peer->stream(id).head.Scheme, "https");
    peer->answer(id, 200, {}, std::string(piece), false);
    peer->send(id, "!", true);
    auto a = std::async(std::launch::async, [&] { return visitor.read(); });
    peer->pumpUntil([&] { return a.wait_for(0s) == std::future_status::ready; });
    auto answer = a.get();
    ASSERT_TRUE(answer) << server->log();
    EXPECT_EQ(answer->body, std::string(piece) + "!");
  }
}

}  // namespace
