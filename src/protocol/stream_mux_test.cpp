#include "protocol/stream_mux.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace protocol::stream;
using protocol::HeaderMap;

// Writes down what a mux reports, one line per event.
struct recorder : muxListener {
  std::vector<std::string> events;
  std::function<void(std::uint32_t)> writable;  // a producer, when the test has one

  void onRequest(std::uint32_t s, RequestHead h, std::string_view body, bool end) override {
    events.push_back("request " + std::to_string(s) + " " + h.Method + " " + h.Path + " [" +
                     std::string(body) + "]" + (end ? " end" : ""));
  }
  void onAnswer(std::uint32_t s, AnswerHead h, std::string_view body, bool end) override {
    events.push_back("answer " + std::to_string(s) + " " + std::to_string(h.Status) + " [" +
                     std::string(body) + "]" + (end ? " end" : ""));
  }
  void onData(std::uint32_t s, std::string_view body, bool end) override {
    events.push_back("data " + std::to_string(s) + " " +
                     (body.size() > 16 ? std::to_string(body.size()) + " bytes"
                                       : "[" + std::string(body) + "]") +
                     (end ? " end" : ""));
  }
  void onReset(std::uint32_t s, resetCode code, std::string_view reason, bool byPeer) override {
    events.push_back("reset " + std::to_string(s) + " " + std::to_string(static_cast<int>(code)) +
                     (byPeer ? " peer " : " here ") + std::string(reason));
  }
  void onWritable(std::uint32_t s) override {
    events.push_back("writable " + std::to_string(s));
    if (writable) writable(s);
  }
  void onNotice(std::string_view text) override { events.push_back("notice " + std::string(text)); }

  // The events since the last call; "writable" ones only when asked for, as a producer that
  // keeps its stream full hears one per piece.
  std::vector<std::string> take(bool withWritable = false) {
    std::vector<std::string> out;
    for (auto& e : std::exchange(events, {}))
      if (withWritable || !e.starts_with("writable")) out.push_back(std::move(e));
    return out;
  }
};

RequestHead get(std::string path, HeaderMap header = {}) {
  return {"GET", "http", "a.example.com", std::move(path), std::move(header)};
}
const HeaderMap upgradeFields{{"Connection", {"Upgrade"}}, {"Upgrade", {"websocket"}}};

// A server end and a client end wired back to back.
struct tunnel {
  recorder serverSide, clientSide;
  streamMux server, client;

  explicit tunnel(std::uint32_t serverWindow = defaultWindow,
                  std::uint32_t clientWindow = defaultWindow, std::size_t clientStreams = 1024)
      : server({muxRole::server, serverWindow, clientWindow, 1024}, serverSide),
        client({muxRole::client, clientWindow, serverWindow, clientStreams}, clientSide) {}

  // Moves every queued message across, both ways, until both are quiet; returns how many
  // went each way.
  std::pair<int, int> pump() {
    int up = 0, down = 0;
    for (int round = 0; round < 10000; ++round) {
      bool moved = false;
      while (auto f = server.nextFrame()) {
        EXPECT_TRUE(client.receive(f->joined()).has_value());
        ++down, moved = true;
      }
      while (auto f = client.nextFrame()) {
        EXPECT_TRUE(server.receive(f->joined()).has_value());
        ++up, moved = true;
      }
      if (!moved) break;
    }
    return {down, up};
  }
};

TEST(StreamMux, SmallExchangeIsOneMessageEachWay) {
  tunnel t;
  auto id = t.server.open(get("/"), "", true);
  ASSERT_TRUE(id.has_value());
  auto down = t.server.nextFrame();
  ASSERT_TRUE(down.has_value());
  EXPECT_EQ(
      down->joined(),
      *encodeHead(
          1, true,
          R"({"method":"GET","scheme":"http","host":"a.example.com","path":"/","header":{}})", ""));
  EXPECT_FALSE(t.server.nextFrame().has_value());
  ASSERT_TRUE(t.client.receive(down->joined()).has_value());
  EXPECT_EQ(t.clientSide.take(), (std::vector<std::string>{"request 1 GET / [] end"}));

  ASSERT_TRUE(t.client.answer(1, {200, {{"Content-Length", {"2"}}}}, "hi", true).has_value());
  EXPECT_EQ(t.pump(), std::make_pair(0, 1));
  EXPECT_EQ(t.serverSide.take(), (std::vector<std::string>{"answer 1 200 [hi] end"}));
  // Both directions ended: nothing is kept on either end, and no credit is granted for them.
  EXPECT_EQ(t.server.records(), 0u);
  EXPECT_EQ(t.client.records(), 0u);
  ASSERT_TRUE(t.server.drained(1, 2).has_value());
  EXPECT_FALSE(t.server.nextFrame().has_value());
}

TEST(StreamMux, BodyPacedByTheReceiversWindow) {
  tunnel t(defaultWindow, minWindow);  // the client holds 1 KiB of upload per stream
  const std::string upload(4 * minWindow, 'u');
  auto id = t.server.open({"POST", "http", "h", "/up", {}}, upload.substr(0, 512), false);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(t.server.sendable(1), 0u);  // the first piece waits to be written
  t.pump();
  EXPECT_EQ(t.server.sendable(1), 512u);
  EXPECT_FALSE(t.server.send(1, upload.substr(0, 513), false).has_value());
  ASSERT_TRUE(t.server.send(1, upload.substr(512, 512), false).has_value());
  t.pump();
  // The window is used up: the sender stops until the consumer hands bytes on.
  EXPECT_EQ(t.server.sendable(1), 0u);
  EXPECT_EQ(t.server.credit(1), 0);
  EXPECT_EQ(t.client.peerCredit(1), 0);
  t.serverSide.take();
  // A quarter of the window drained is one grant; less waits for more.
  ASSERT_TRUE(t.client.drained(1, 100).has_value());
  EXPECT_EQ(t.pump(), std::make_pair(0, 0));
  ASSERT_TRUE(t.client.drained(1, 156).has_value());
  EXPECT_EQ(t.pump(), std::make_pair(0, 1));
  EXPECT_EQ(t.serverSide.take(true), (std::vector<std::string>{"writable 1"}));
  EXPECT_EQ(t.server.credit(1), 256);
  // Once everything is drained the rest is granted at once, however little it is.
  ASSERT_TRUE(t.client.drained(1, 700).has_value());
  EXPECT_EQ(t.pump(), std::make_pair(0, 1));
  ASSERT_TRUE(t.client.drained(1, 68).has_value());
  EXPECT_EQ(t.pump(), std::make_pair(0, 1));
  EXPECT_EQ(t.server.credit(1), 1024);
  EXPECT_FALSE(t.client.drained(1, 1).has_value());  // more than was delivered
}

TEST(StreamMux, BigUploadArrivesWholeThroughASmallWindow) {
  tunnel t(defaultWindow, minWindow);
  std::string upload(300000, '\0');
  for (std::size_t i = 0; i < upload.size(); ++i) upload[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(t.server.open({"POST", "http", "h", "/up", {}}, "", false).has_value());
  std::size_t sentBytes = 0;
  auto produce = [&](std::uint32_t s) {
    const std::size_t n = std::min(t.server.sendable(s), upload.size() - sentBytes);
    if (n == 0) return;
    EXPECT_TRUE(t.server.send(s, upload.substr(sentBytes, n), sentBytes + n == upload.size()));
    sentBytes += n;
  };
  t.serverSide.writable = produce;
  produce(1);
  std::string got;
  struct consumer : recorder {
    std::string* got;
    streamMux* mux;
    void onData(std::uint32_t s, std::string_view b, bool end) override {
      *got += b;
      recorder::onData(s, b, end);
      EXPECT_TRUE(mux->drained(s, b.size()).has_value());  // a consumer that keeps up
    }
  };
  // A client that drains as it receives.
  consumer c;
  c.got = &got;
  streamMux client({muxRole::client, minWindow, defaultWindow, 16}, c);
  c.mux = &client;
  for (int i = 0; i < 5000 && got.size() < upload.size(); ++i) {
    while (auto f = t.server.nextFrame()) ASSERT_TRUE(client.receive(f->joined()).has_value());
    while (auto f = client.nextFrame()) ASSERT_TRUE(t.server.receive(f->joined()).has_value());
    EXPECT_GE(client.peerCredit(1), 0);
    EXPECT_LE(t.server.queuedBytes(), minWindow + 64u);
  }
  EXPECT_EQ(got, upload);
}

TEST(StreamMux, SmallAnswerWaitsBehindAtMostOnePiece) {
  tunnel t;
  ASSERT_TRUE(t.server.open(get("/big"), "", true).has_value());
  ASSERT_TRUE(t.server.open(get("/small"), "", true).has_value());
  t.pump();
  // The big answer's producer refills its stream whenever it may.
  const std::string piece(maxPiece, 'b');
  int pieces = 0;
  t.clientSide.writable = [&](std::uint32_t s) {
    if (s != 1 || pieces == 8) return;
    ++pieces;
    EXPECT_TRUE(t.client.send(1, piece, false));
  };
  ASSERT_TRUE(t.client.answer(1, {200, {}}, piece, false).has_value());
  EXPECT_EQ(t.client.nextFrame()->size(),
            headHeaderSize + encodeAnswerHead({200, {}}).size() + maxPiece);
  // Another piece of the big one goes out, then the small one wants to send: a head, then
  // a body of its own.
  EXPECT_EQ(t.client.nextFrame()->piece.size(), maxPiece);
  ASSERT_TRUE(t.client.answer(2, {200, {}}, "", false).has_value());
  ASSERT_TRUE(t.client.send(2, "small", true).has_value());
  // Heads go ahead of pieces; then the pieces alternate.
  auto f = t.client.nextFrame();
  auto d = decodeFrame(f->joined());
  ASSERT_TRUE(std::holds_alternative<headFrame>(*d));
  EXPECT_EQ(std::get<headFrame>(*d).stream, 2u);
  EXPECT_EQ(t.client.nextFrame()->piece.size(), maxPiece);  // the one already queued
  EXPECT_EQ(t.client.nextFrame()->piece, "small");
}

TEST(StreamMux, ResetsBothWaysInEveryState) {
  // Each case brings stream 1 to a state, then one end resets it. The other end hears of it
  // once, neither keeps anything, and frames crossing the reset are dropped silently.
  enum class by { server, client };
  struct scenario {
    const char* name;
    std::function<void(tunnel&)> setUp;
    by who;
    std::vector<std::string> peerHears;
  };
  auto opened = [](tunnel& t) {
    ASSERT_TRUE(t.server.open({"POST", "http", "h", "/", {}}, "abc", false).has_value());
    t.pump();
  };
  auto answering = [&](tunnel& t) {
    opened(t);
    ASSERT_TRUE(t.client.answer(1, {200, {}}, "xy", false).has_value());
    t.pump();
  };
  auto answered = [&](tunnel& t) {
    answering(t);
    ASSERT_TRUE(t.client.send(1, "z", true).has_value());
    t.pump();
  };
  auto piped = [](tunnel& t) {
    ASSERT_TRUE(t.server.open(get("/ws", upgradeFields), "", false).has_value());
    t.pump();
    ASSERT_TRUE(t.client.answer(1, {101, upgradeFields}, "", false).has_value());
    t.pump();
  };
  const std::vector<scenario> cases = {
      {"before the answer head, by the server", opened, by::server, {"reset 1 1 peer gone"}},
      {"before the answer head, by the client", opened, by::client, {"reset 1 1 peer gone"}},
      {"mid-answer, by the server", answering, by::server, {"reset 1 1 peer gone"}},
      {"mid-answer, by the client", answering, by::client, {"reset 1 1 peer gone"}},
      {"after the whole answer, by the client", answered, by::client, {"reset 1 1 peer gone"}},
      {"in a pipe, by the server", piped, by::server, {"reset 1 1 peer gone"}},
      {"in a pipe, by the client", piped, by::client, {"reset 1 1 peer gone"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tunnel t;
    c.setUp(t);
    t.serverSide.take(), t.clientSide.take();
    streamMux& resetter = c.who == by::server ? t.server : t.client;
    streamMux& peer = c.who == by::server ? t.client : t.server;
    recorder& peerSide = c.who == by::server ? t.clientSide : t.serverSide;
    // The peer queues a frame that will cross the reset.
    if (peer.sendable(1) > 0) {
      ASSERT_TRUE(peer.send(1, "late", false).has_value());
    }
    ASSERT_TRUE(resetter.reset(1, resetCode::cancel, "gone").has_value());
    EXPECT_EQ(resetter.sendable(1), 0u);
    EXPECT_FALSE(resetter.send(1, "x", false).has_value());
    // The peer's frame still queued goes nowhere once the reset is in.
    while (auto f = resetter.nextFrame()) ASSERT_TRUE(peer.receive(f->joined()).has_value());
    EXPECT_FALSE(peer.nextFrame().has_value());
    EXPECT_EQ(peer.queuedBytes(), 0u);
    t.pump();
    EXPECT_EQ(peerSide.take(), c.peerHears);
    t.serverSide.take(), t.clientSide.take();
    EXPECT_EQ(t.server.records() + t.client.records(), 0u);
    EXPECT_EQ(t.server.openStreams() + t.client.openStreams(), 0u);
  }
}

// Raw frames from a peer that breaks the rules: the stream is reset with code protocol
// (3), the tunnel goes on.
TEST(StreamMux, RuleBreakingFramesResetOnlyTheirStream) {
  struct scenario {
    const char* name;
    muxRole side;                         // the end receiving the bad frame
    bool upgrade, answered, answerEnded;  // state of stream 1 before it
    std::string frame;
    std::string hears;  // what that end's listener hears; "" for nothing
  };
  const std::string big(minWindow + 1, 'x');
  const std::string aHead = *encodeHead(1, false, R"({"status":200,"header":{}})", "");
  const std::vector<scenario> cases = {
      {"answer data beyond the credit", muxRole::server, false, true, false,
       encodeData(1, false, big),
       "reset 1 3 here data beyond the credit granted: 1025 bytes with 1024 left"},
      {"answer data before the answer head", muxRole::server, false, false, false,
       encodeData(1, false, "x"), "reset 1 3 here answer data before the answer head"},
      {"a second answer head", muxRole::server, false, true, false, aHead,
       "reset 1 3 here a second answer head"},
      {"a 101 without an upgrade request", muxRole::server, false, false, false,
       *encodeHead(1, false, R"({"status":101,"header":{}})", ""),
       "reset 1 3 here a 101 answer to a request that did not ask to upgrade"},
      {"an answer head that does not decode", muxRole::server, false, false, false,
       *encodeHead(1, false, R"({"status":"200"})", ""), "reset 1 3 here"},
      {"answer data after its end", muxRole::server, false, true, true, encodeData(1, true, ""),
       "reset 1 3 here answer data after its end"},
      {"request data before the 101", muxRole::client, true, false, false,
       encodeData(1, false, "x"),
       "reset 1 3 here request data before the 101 of an upgrade request"},
      {"request data beyond the credit", muxRole::client, false, false, false,
       encodeData(1, false, big), "reset 1 3 here data beyond the credit"},
      {"a request head reusing an id", muxRole::client, false, false, false,
       *encodeHead(1, true, R"({"method":"GET","scheme":"http","host":"h","path":"/","header":{}})",
                   ""),
       "reset 1 3 here a request head for stream 1, not above every id before"},
      {"credit over the limit", muxRole::client, false, true, false,
       [] {
         auto c = encodeCredit(1, maxCredit);
         return std::string(c.data(), c.size());
       }(),
       "reset 1 3 here credit over 2147483647"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tunnel t(minWindow, minWindow);
    // The request direction stays open, so that the stream lives on to see the frame.
    ASSERT_TRUE(
        t.server.open(get("/", c.upgrade ? upgradeFields : HeaderMap{}), "", false).has_value());
    t.pump();
    if (c.answered) {
      ASSERT_TRUE(t.client.answer(1, {200, {}}, "", c.answerEnded).has_value());
      t.pump();
    }
    t.serverSide.take(), t.clientSide.take();
    streamMux& m = c.side == muxRole::server ? t.server : t.client;
    recorder& r = c.side == muxRole::server ? t.serverSide : t.clientSide;
    ASSERT_TRUE(m.receive(c.frame).has_value());
    auto events = r.take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].starts_with(c.hears)) << events[0];
    auto out = m.nextFrame();
    ASSERT_TRUE(out.has_value());
    auto f = decodeFrame(out->joined());
    ASSERT_TRUE(f && std::holds_alternative<resetFrame>(*f));
    EXPECT_EQ(std::get<resetFrame>(*f).code, static_cast<std::uint16_t>(resetCode::protocol));
    EXPECT_EQ(m.records(), 0u);
    streamMux& peer = c.side == muxRole::server ? t.client : t.server;
    ASSERT_TRUE(peer.receive(out->joined()).has_value());
    EXPECT_EQ(peer.records(), 0u);
    // The tunnel goes on: a new stream is served.
    ASSERT_TRUE(t.server.open(get("/next"), "", true).has_value());
    t.pump();
    EXPECT_EQ(t.client.openStreams(), 1u);
  }
}

TEST(StreamMux, FramesForStreamsGoneOrNeverOpened) {
  tunnel t;
  ASSERT_TRUE(t.server.open(get("/"), "", true).has_value());
  t.pump();
  ASSERT_TRUE(t.client.answer(1, {204, {}}, "", true).has_value());
  t.pump();
  t.serverSide.take();
  // Stream 1 has closed: late frames for it are dropped without a word, credit included.
  ASSERT_TRUE(t.server.receive(encodeData(1, false, "late")).has_value());
  ASSERT_TRUE(t.server.receive(encodeReset(1, resetCode::cancel, "")).has_value());
  EXPECT_TRUE(t.serverSide.take().empty());
  // Stream 9 was never opened: dropped and worth a log line; nothing is sent back.
  ASSERT_TRUE(t.server.receive(encodeData(9, false, "x")).has_value());
  EXPECT_EQ(t.serverSide.take(),
            (std::vector<std::string>{
                "notice stream: a data frame for stream 9, never opened, dropped"}));
  EXPECT_FALSE(t.server.nextFrame().has_value());
  // A message that is no frame at all breaks the tunnel.
  EXPECT_FALSE(t.server.receive(std::string("\x07\x00\x00\x00\x00\x01", 6)).has_value());
  EXPECT_FALSE(t.client.receive("").has_value());
}

TEST(StreamMux, UpgradeTurnsTheStreamIntoAPipe) {
  tunnel t;
  EXPECT_FALSE(t.server.open(get("/ws", upgradeFields), "body", false).has_value());
  ASSERT_TRUE(t.server.open(get("/ws", upgradeFields), "", false).has_value());
  EXPECT_EQ(t.server.sendable(1), 0u);  // nothing before the 101
  EXPECT_FALSE(t.server.send(1, "x", false).has_value());
  t.pump();
  EXPECT_EQ(t.clientSide.take(), (std::vector<std::string>{"request 1 GET /ws []"}));
  ASSERT_TRUE(t.client.answer(1, {101, upgradeFields}, "hello", false).has_value());
  t.pump();
  EXPECT_EQ(t.serverSide.take(true),
            (std::vector<std::string>{"answer 1 101 [hello]", "writable 1"}));
  // Bytes both ways, as they are, until each side ends its direction.
  ASSERT_TRUE(t.server.send(1, std::string("\x81\x02hi", 4), false).has_value());
  ASSERT_TRUE(t.client.send(1, "pong", true).has_value());
  t.pump();
  EXPECT_EQ(t.clientSide.take(), (std::vector<std::string>{"data 1 [\x81\x02hi]"}));
  EXPECT_EQ(t.serverSide.take(), (std::vector<std::string>{"data 1 [pong] end"}));
  EXPECT_EQ(t.server.openStreams(), 1u);  // half closed: the other way still runs
  ASSERT_TRUE(t.server.send(1, "more", false).has_value());
  ASSERT_TRUE(t.server.send(1, "", true).has_value());
  t.pump();
  EXPECT_EQ(t.clientSide.take(), (std::vector<std::string>{"data 1 [more]", "data 1 [] end"}));
  EXPECT_EQ(t.server.records() + t.client.records(), 0u);
}

TEST(StreamMux, UpgradeNotTakenEndsTheRequestDirection) {
  tunnel t;
  ASSERT_TRUE(t.server.open(get("/ws", upgradeFields), "", false).has_value());
  t.pump();
  ASSERT_TRUE(t.client.answer(1, {426, {}}, "no", true).has_value());
  t.pump();
  EXPECT_EQ(t.serverSide.take(), (std::vector<std::string>{"answer 1 426 [no] end"}));
  EXPECT_EQ(t.clientSide.take(),
            (std::vector<std::string>{"request 1 GET /ws []", "data 1 [] end"}));
  EXPECT_EQ(t.server.records() + t.client.records(), 0u);

  // A client may not turn an ordinary request into a pipe.
  ASSERT_TRUE(t.server.open(get("/"), "", true).has_value());
  t.pump();
  EXPECT_FALSE(t.client.answer(2, {101, upgradeFields}, "", false).has_value());
}

TEST(StreamMux, TunnelLostResetsEveryStream) {
  tunnel t;
  for (const char* path : {"/a", "/b", "/c"})
    ASSERT_TRUE(t.server.open(get(path), "", true).has_value());
  t.pump();
  ASSERT_TRUE(t.client.answer(2, {200, {}}, "part", false).has_value());
  ASSERT_TRUE(t.client.answer(3, {200, {}}, "whole", true).has_value());  // closed already
  t.pump();
  t.serverSide.take(), t.clientSide.take();
  t.server.tunnelLost("connection reset");
  EXPECT_EQ(t.serverSide.take(), (std::vector<std::string>{"reset 1 1 here connection reset",
                                                           "reset 2 1 here connection reset"}));
  EXPECT_EQ(t.server.records(), 0u);
  EXPECT_FALSE(t.server.nextFrame().has_value());
  EXPECT_FALSE(t.server.open(get("/d"), "", true).has_value());
  EXPECT_TRUE(t.server.receive(encodeData(2, false, "x")).has_value());  // ignored
  EXPECT_TRUE(t.serverSide.take().empty());
  t.client.tunnelLost("gone");
  EXPECT_EQ(t.clientSide.take(),
            (std::vector<std::string>{"reset 1 1 here gone", "reset 2 1 here gone"}));
}

TEST(StreamMux, OpenStreamsAreLimited) {
  tunnel t(defaultWindow, defaultWindow, 2);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(t.server.open(get("/"), "", true).has_value());
  t.pump();
  EXPECT_EQ(t.client.openStreams(), 2u);
  EXPECT_EQ(t.serverSide.take(),
            (std::vector<std::string>{"reset 3 5 peer too many streams open"}));
  // A server that floods heads while the client writes nothing is cut off, not buffered.
  recorder r;
  streamMux client({muxRole::client, defaultWindow, defaultWindow, 2}, r);
  const std::string headText =
      R"({"method":"GET","scheme":"http","host":"h","path":"/","header":{}})";
  bool broke = false;
  for (std::uint32_t id = 1; id < 100 && !broke; ++id)
    broke = !client.receive(*encodeHead(id, true, headText, "")).has_value();
  EXPECT_TRUE(broke);
  EXPECT_LE(client.records(), 4u);
}

}  // namespace
