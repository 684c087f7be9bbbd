/*
 * Drives the client's side of a tunnel against a real server mux, with a fake app, writer and loop
 * in place of the network. What the side writes waits in the rig until settle hands it to the
 * server mux, and the frames that mux queues go back to the side in the same loop. A test plays
 * the app through the sink captured when the exchange started, then checks the fake flow, the
 * server's view and the stats. Frames queued at either end cross only while settle runs.
 */
#include "pelorin/stream_side.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace protocol::stream;
using protocol::HeaderMap;

// The app's end of one exchange as the side started it.
struct fakeFlow : net::requestFlow {
  // Pieces are joined, so tests compare the bytes and their order, not where they were split. A
  // body that came whole is in the request instead.
  std::string fed;
  bool ended = false, paused = false, cancelled = false;
  // Counted besides the flag, so a pause that has since been lifted still shows.
  int pauses = 0, resumes = 0;
  void pause() override { paused = true, ++pauses; }
  void resume() override { paused = false, ++resumes; }
  void feed(std::string piece) override { fed += piece; }
  void endBody() override { ended = true; }
  // Only notes the call and tells the sink nothing: the side has to drop its record without
  // waiting for an answer.
  void cancel() override { cancelled = true; }
};

// Holding the sink here keeps it callable after its stream is gone, which the tests of late
// reports need.
struct appExchange {
  net::httpRequest req;
  std::shared_ptr<net::answerSink> sink;
  std::shared_ptr<fakeFlow> flow;
};

// What the server's end hears, per stream.
struct serverView : muxListener {
  // Only answer heads and resets are noted as events; later data shows in bodies and ended alone.
  // A list with one answer in it therefore also proves that no reset came.
  std::vector<std::string> events;
  std::map<std::uint32_t, std::string> bodies;  // answer bytes received
  std::map<std::uint32_t, bool> ended;
  bool drainAtOnce = true;  // a visitor that keeps up
  streamMux* mux = nullptr;

  void onRequest(std::uint32_t, RequestHead, std::string_view, bool) override {}
  void onAnswer(std::uint32_t s, AnswerHead h, std::string_view body, bool end) override {
    events.push_back("answer " + std::to_string(s) + " " + std::to_string(h.Status) +
                     (end ? " end" : ""));
    take(s, body, end);
  }
  void onData(std::uint32_t s, std::string_view body, bool end) override { take(s, body, end); }
  void onReset(std::uint32_t s, resetCode code, std::string_view reason, bool) override {
    // The code is written as its number: a stream that failed reads "reset 1 2 ...", a cancelled
    // one "reset 1 1 ...".
    events.push_back("reset " + std::to_string(s) + " " + std::to_string(static_cast<int>(code)) +
                     " " + std::string(reason));
  }
  void onWritable(std::uint32_t) override {}

  void take(std::uint32_t s, std::string_view body, bool end) {
    bodies[s] += body;
    if (end) ended[s] = true;
    // Draining gives the side its credit back. With drainAtOnce off, the side stops after one
    // window until the test calls drained itself.
    if (drainAtOnce && !body.empty()) {
      EXPECT_TRUE(mux->drained(s, body.size()));
    }
  }
};

// The side looks only for the Upgrade name. It lets a 101 through, and it keeps the stream open
// when the answer ends before the request does.
const HeaderMap upgradeFields{{"Connection", {"Upgrade"}}, {"Upgrade", {"websocket"}}};

// The host is fixed, so the app should see it whole in X-Forwarded-Host and its first label, k3f9,
// in X-Tunnel-Subdomain.
RequestHead requestHead(std::string method, std::string path, HeaderMap header = {}) {
  return {std::move(method), "http", "k3f9.example.com", std::move(path), std::move(header)};
}

// A client side on a fake loop, a fake app and a fake writer, wired back to back with a
// server mux.
struct rig {
  // Members are destroyed from the last to the first, so the side goes before the stats its
  // destructor still updates.
  tunnelStats stats;
  serverView view;
  streamMux server;
  // A reference into this vector holds only until the next exchange starts, which may move the
  // elements.
  std::vector<appExchange> apps;
  std::deque<std::function<void()>> turnEnd;
  std::deque<std::pair<std::vector<std::string>, std::function<void(const Result<void>&)>>> writing;
  // The side hands over another frame while fewer than two pieces' bytes are out, so the peak can
  // pass two pieces by up to one frame.
  std::size_t mostWriting = 0;  // bytes in the writer's hands at once
  int up = 0, down = 0;         // messages each way
  std::shared_ptr<streamSide> side;

  // Both ends get the same pair of windows, as the hellos would have told them: serverWindow
  // bounds answers, clientStreamWindow bounds uploads. The server's own stream limit stays at
  // 1024, so with a smaller maxStreams it is the client that refuses.
  explicit rig(std::uint32_t serverWindow = defaultWindow, std::size_t maxStreams = 1024)
      : server({muxRole::server, serverWindow, clientStreamWindow, 1024}, view) {
    // The server takes the view in its constructor, so the view can learn of the server only now,
    // before any frame moves.
    view.mux = &server;
    streamSide::wiring w;
    // Returns without touching the sink, so the app stays silent until the test speaks for it.
    w.start = [this](net::httpRequest req, std::shared_ptr<net::answerSink> sink) {
      auto flow = std::make_shared<fakeFlow>();
      apps.push_back({std::move(req), std::move(sink), flow});
      return flow;
    };
    w.write = [this](std::vector<std::string> parts, std::function<void(const Result<void>&)> d) {
      // The outcome is held back until settle, so the bytes count as in the writer's hands and the
      // side's limit on them can be measured.
      writing.emplace_back(std::move(parts), std::move(d));
      // Summed over the whole queue at each write, the only place where it grows, so no peak is
      // missed.
      std::size_t bytes = 0;
      for (const auto& [ps, _] : writing)
        for (const auto& p : ps) bytes += p.size();
      mostWriting = std::max(mostWriting, bytes);
    };
    w.later = [this](std::function<void()> f) { turnEnd.push_back(std::move(f)); };
    side =
        streamSide::create(serverWindow, url("http://127.0.0.1:3000/base"), stats, w, maxStreams);
  }

  static net::url url(const char* text) { return *net::parseURL(text); }

  // Runs the loop until nothing moves: ends of turns, writes finishing, server frames.
  void settle() {
    // The bound turns two ends that answer each other without end into a failure instead of a
    // hang.
    for (int round = 0; round < 100000; ++round) {
      bool moved = false;
      // Ends of turns run first, since they are what releases a waiting answer head to the writer.
      while (!turnEnd.empty()) {
        auto f = std::move(turnEnd.front());
        turnEnd.pop_front();
        f();
        moved = true;
      }
      while (!writing.empty()) {
        auto [parts, done] = std::move(writing.front());
        // Taken off before done is called: done lets the side write again, which appends to this
        // same queue.
        writing.pop_front();
        std::string message;
        // The header and the piece are separate parts of one message, and the mux takes a message
        // whole.
        for (auto& p : parts) message += p;
        EXPECT_TRUE(server.receive(message).has_value());
        ++up;
        done({});
        moved = true;
      }
      // These frames may make the side write again; the next round picks that up.
      while (auto f = server.nextFrame()) {
        EXPECT_TRUE(side->receive(f->joined()).has_value());
        ++down;
        moved = true;
      }
      // Each loop above runs until its source is empty, so a round without movement means nothing
      // is left anywhere.
      if (!moved) return;
    }
    ADD_FAILURE() << "the rig never settled";
  }

  // Settles before returning, so an accepted stream already has its entry in apps. Ids count up
  // from 1 in a new rig, which is why tests can name stream 1 directly.
  std::uint32_t open(RequestHead h, std::string body = "", bool end = true) {
    auto id = server.open(h, std::move(body), end);
    EXPECT_TRUE(id.has_value());
    settle();
    return id.value_or(0);
  }
};

net::headFields fields(std::vector<std::pair<std::string, std::string>> list) {
  net::headFields f;
  for (auto& [n, v] : list) f.add(n, v);
  return f;
}

// The i / 7 term keeps the bytes from repeating every 256: byte 0 is 0 but byte 256 is 36. A piece
// shifted by 256 bytes therefore shows.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + i / 7);
  return s;
}

TEST(ClientHello, AnswersOnlyAnOfferOfStream1) {
  struct testCase {
    const char* message;
    bool answered;
    std::uint32_t window;
  };
  // The second offer names no window and gets the default. The one with window 12 does name
  // stream/1, so it is the decoding that turns it down.
  const testCase cases[] = {
      {R"({"type":"hello","extensions":["stream/1"],"window":65536})", true, 65536},
      {R"({"type":"hello","extensions":["x/9","stream/1"]})", true, defaultWindow},
      {R"({"type":"hello","extensions":["stream/2"],"window":65536})", false, 0},
      {R"({"type":"hello","extensions":["stream/1"],"window":12})", false, 0},
      {R"({"type":"hello","extensions":"stream/1"})", false, 0},
      {R"({"type":"request","id":"1"})", false, 0},
  };
  for (const auto& c : cases) {
    Hello offer;
    auto answer = answerHello(c.message, offer);
    ASSERT_EQ(answer.has_value(), c.answered) << c.message;
    // Without an answer, offer is left as it was, so there is no window to check.
    if (!c.answered) continue;
    // Only stream/1 is named, even when the offer listed x/9 too; 262144 is clientStreamWindow,
    // 256 * 1024.
    EXPECT_EQ(*answer, R"({"type":"hello","extensions":["stream/1"],"window":262144})"
                       "\n");
    EXPECT_EQ(offer.Window, c.window);
  }
}

TEST(StreamSide, SmallExchangeIsOneMessageEachWay) {
  rig r;
  const std::uint32_t id =
      r.open(requestHead("GET", "/api/items?page=2",
                         {{"Accept", {"*/*"}}, {"Host", {"evil"}}, {"X-Forwarded-Host", {"x"}}}));
  ASSERT_EQ(r.apps.size(), 1u);
  const auto& req = r.apps[0].req;
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target.string(), "http://127.0.0.1:3000/base/api/items?page=2");
  EXPECT_TRUE(req.transparent);
  EXPECT_FALSE(req.streamedBody);
  // The visitor's X-Forwarded-Host is replaced by the head's host, while its Host passes through
  // the map without effect, as the transport writes the local URL's.
  EXPECT_EQ(req.header, (net::headerList{{"Accept", {"*/*"}},
                                         {"Host", {"evil"}},
                                         {"X-Forwarded-Host", {"k3f9.example.com"}},
                                         {"X-Tunnel-Subdomain", {"k3f9"}}}));
  EXPECT_EQ(r.stats.total.load(), 1u);
  EXPECT_EQ(r.stats.open.load(), 1);

  // The app's head, body and end in one turn leave as one message.
  auto& sink = *r.apps[0].sink;
  sink.head(200, fields({{"Content-Length", "2"}, {"Connection", "keep-alive"}}));
  sink.piece("hi");
  // The end sends the waiting head at once, with the two kept bytes and the end mark. The task
  // left for the turn's end then finds no stream.
  sink.end();
  r.settle();
  EXPECT_EQ(r.down, 1);
  EXPECT_EQ(r.up, 1);
  EXPECT_EQ(r.view.events, (std::vector<std::string>{"answer 1 200 end"}));
  EXPECT_EQ(r.view.bodies[id], "hi");
  EXPECT_EQ(r.stats.open.load(), 0);
  EXPECT_EQ(r.stats.errors.load(), 0u);
  EXPECT_EQ(r.side->openStreams(), 0u);
  EXPECT_FALSE(r.apps[0].flow->cancelled);
}

TEST(StreamSide, HeadAloneGoesAtTheTurnsEnd) {
  // An event stream: its head reaches the visitor before any event exists.
  rig r;
  r.open(requestHead("GET", "/events"));
  r.apps[0].sink->head(200, fields({{"Content-Type", "text/event-stream"}}));
  r.settle();
  EXPECT_EQ(r.view.events, (std::vector<std::string>{"answer 1 200"}));
  // The head has gone, so this piece is sent directly instead of waiting for the end of a turn.
  r.apps[0].sink->piece("data: 1\n\n");
  r.settle();
  EXPECT_EQ(r.view.bodies[1], "data: 1\n\n");
  EXPECT_EQ(r.stats.open.load(), 1);
}

TEST(StreamSide, LargeAnswerPacedByCreditWithinTheWindow) {
  struct testCase {
    std::uint32_t window;
    std::size_t piece;  // what the app's transport reads at once
  };
  // The last row hands over 200 KiB against a 64 KiB window, so a single piece has to wait for
  // credit several times.
  const testCase cases[] = {{minWindow, 700}, {64 * 1024, 16 * 1024}, {64 * 1024, 200 * 1024}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.window) + "/" + std::to_string(c.piece));
    rig r(c.window);
    r.view.drainAtOnce = false;  // a slow visitor
    r.open(requestHead("GET", "/big"));
    // The extra 17 bytes make the last piece a short one: 192 pieces of 16 KiB, then 17 bytes.
    const std::string body = pattern(3 * 1024 * 1024 + 17);
    auto& app = r.apps[0];
    app.sink->head(200, fields({{"Content-Length", std::to_string(body.size())}}));
    std::size_t produced = 0;
    std::size_t handedOn = 0;
    for (int step = 0; step < 100000 && !r.view.ended[1]; ++step) {
      // The app's socket is read only while the flow is not paused.
      if (!app.flow->paused && produced < body.size()) {
        const std::size_t n = std::min(c.piece, body.size() - produced);
        app.sink->piece(std::string_view(body).substr(produced, n));
        produced += n;
        // The end may come while bytes are still kept for want of credit; the side must hold the
        // end mark back until they are sent.
        if (produced == body.size()) app.sink->end();
      }
      r.settle();
      // Held here, queued and unread by the visitor: never more than the window and a piece.
      const std::size_t atServer = r.view.bodies[1].size() - handedOn;
      // The app is paused only after a piece has failed to fit, so that piece can be held on top
      // of a full window.
      EXPECT_LE(r.side->keptBytes() + r.side->queuedBytes() + atServer,
                c.window + c.piece + maxPiece);
      // The writer holds a couple of pieces, so that the mux decides what goes next.
      EXPECT_LT(r.mostWriting, 3 * (maxPiece + frameHeaderSize));
      // The visitor takes a bit now and then.
      if (step % 3 == 0 && atServer > 0) {
        // At most a little over half a window, 32769 bytes for 64 KiB, so the app outruns the
        // visitor.
        const std::size_t n = std::min<std::size_t>(atServer, c.window / 2 + 1);
        ASSERT_TRUE(r.server.drained(1, n));
        handedOn += n;
      }
    }
    EXPECT_EQ(r.view.bodies[1], body);
    EXPECT_GT(app.flow->pauses, 0);
    EXPECT_EQ(r.stats.open.load(), 0);
  }
}

TEST(StreamSide, RequestBodyFedAndCreditedAsTheAppTakesIt) {
  rig r;
  const std::string upload = pattern(600 * 1024);
  const std::uint32_t id =
      r.open(requestHead("POST", "/up", {{"Content-Length", {std::to_string(upload.size())}}}),
             upload.substr(0, maxPiece), false);
  auto& app = r.apps[0];
  EXPECT_TRUE(app.req.streamedBody);
  // With the body still open, the first piece goes through feed after the exchange has started,
  // not in the request.
  EXPECT_TRUE(app.req.body.empty());
  std::size_t sent = maxPiece;
  std::size_t taken = 0;
  for (int step = 0; step < 1000 && !app.flow->ended; ++step) {
    while (r.server.sendable(id) > 0 && sent < upload.size()) {
      const std::size_t n = std::min(r.server.sendable(id), upload.size() - sent);
      ASSERT_TRUE(r.server.send(id, upload.substr(sent, n), sent + n == upload.size()));
      sent += n;
    }
    r.settle();
    // The server never gets more than the window ahead of what the app took.
    EXPECT_LE(app.flow->fed.size() - taken, std::size_t{clientStreamWindow});
    const std::size_t n = std::min<std::size_t>(app.flow->fed.size() - taken, 100 * 1024);
    // This is what returns credit to the server. Without it the upload would stall when the 256
    // KiB window is used up, well short of 600 KiB.
    app.sink->bodyTaken(n);
    taken += n;
  }
  EXPECT_EQ(app.flow->fed, upload);
  EXPECT_TRUE(app.flow->ended);
  // The request has already ended, so the end of the answer closes the stream without a reset.
  app.sink->head(204, {});
  app.sink->end();
  r.settle();
  EXPECT_EQ(r.view.events, (std::vector<std::string>{"answer 1 204 end"}));
  EXPECT_EQ(r.stats.open.load(), 0);
  EXPECT_EQ(r.side->openStreams(), 0u);
}

TEST(StreamSide, UpgradeBecomesAPipeBothWays) {
  rig r;
  // The request direction is left open, as the visitor's half of the pipe.
  const std::uint32_t id = r.open(requestHead("GET", "/ws", upgradeFields), "", false);
  auto& app = r.apps[0];
  EXPECT_TRUE(app.req.streamedBody);
  app.sink->head(101, fields({{"Upgrade", "websocket"}, {"Connection", "Upgrade"}}));
  app.sink->piece("\x81\x02hi");
  r.settle();
  EXPECT_EQ(r.view.events, (std::vector<std::string>{"answer 1 101"}));
  EXPECT_EQ(r.view.bodies[id], "\x81\x02hi");
  // The pipe's latency counts at its opening: the dashboard has one already.
  EXPECT_GT(r.stats.snapshot().p50.count(), 0);

  ASSERT_TRUE(r.server.send(id, "\x81\x82....", false));
  r.settle();
  EXPECT_EQ(app.flow->fed, "\x81\x82....");
  app.sink->piece("more");
  r.settle();
  EXPECT_EQ(r.view.bodies[id], "\x81\x02himore");
  // The app shuts down its side first; the visitor's side goes on until its end.
  app.sink->end();
  r.settle();
  EXPECT_TRUE(r.view.ended[id]);
  // Having asked for an upgrade, the stream waits for the visitor's end instead of being reset
  // when the answer ends.
  EXPECT_EQ(r.stats.open.load(), 1);
  ASSERT_TRUE(r.server.send(id, "bye", true));
  r.settle();
  EXPECT_EQ(app.flow->fed, "\x81\x82....bye");
  EXPECT_TRUE(app.flow->ended);
  EXPECT_EQ(r.stats.open.load(), 0);
  EXPECT_FALSE(app.flow->cancelled);
  EXPECT_EQ(r.view.events.size(), 1u);  // no reset
}

TEST(StreamSide, UpgradeRefusedByTheAppIsAnOrdinaryAnswer) {
  rig r;
  r.open(requestHead("GET", "/ws", upgradeFields), "", false);
  auto& app = r.apps[0];
  app.sink->head(426, fields({{"Content-Length", "0"}}));
  app.sink->end();
  r.settle();
  // The server ends the request direction itself; nothing is reset.
  EXPECT_EQ(r.view.events, (std::vector<std::string>{"answer 1 426 end"}));
  // The server's end mark reached the app through endBody, which also let the side close the
  // stream.
  EXPECT_TRUE(app.flow->ended);
  EXPECT_EQ(r.stats.open.load(), 0);
}

TEST(StreamSide, ResetsReachTheOtherEnd) {
  struct testCase {
    const char* what;
    std::function<void(rig&)> act;
    std::string serverSees;  // the last event
    // A failure counts only while the head is unsent: "unexpected EOF" after the head adds none, a
    // refused connection adds one.
    std::uint64_t errors;
    // False when the app's exchange failed by itself: the side drops the flow first, as there is
    // nothing left to cancel.
    bool cancelled;
  };
  const testCase cases[] = {
      {"the visitor goes away",
       [](rig& r) { ASSERT_TRUE(r.server.reset(1, resetCode::cancel, "visitor gone")); }, "", 0,
       true},
      {"the tunnel is lost",
       [](rig& r) {
         // No connection joins the two ends here, so each has to be told of the loss.
         r.side->tunnelLost("tunnel gone");
         r.server.tunnelLost("tunnel gone");
       },
       "", 0, true},
      {"the app cannot be reached",
       [](rig& r) { r.apps[0].sink->failed(Error{"dial tcp 127.0.0.1:3000: connection refused"}); },
       "reset 1 2 dial tcp 127.0.0.1:3000: connection refused", 1, false},
      {"the app's body breaks off after the head",
       [](rig& r) {
         r.apps[0].sink->head(200, fields({{"Content-Length", "10"}}));
         r.apps[0].sink->piece("abc");
         // Lets the head leave first; without this the failure would count as an error.
         r.settle();
         r.apps[0].sink->failed(Error{"unexpected EOF"});
       },
       "reset 1 2 unexpected EOF", 0, false},
      {"an answer head over the limit",
       [](rig& r) {
         // The value alone fills the limit, so the name pushes it over. The mux refuses the head
         // when the turn ends, before anything is sent.
         r.apps[0].sink->head(200, fields({{"X-Big", std::string(maxHeadText, 'x')}}));
       },
       "reset 1 2 answer head too large", 1, true},
      {"the app answers before reading the upload",
       [](rig& r) {
         r.apps[0].sink->head(413, fields({{"Content-Length", "0"}}));
         r.apps[0].sink->end();
       },
       "reset 1 1 the app answered before reading the whole body", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rig r;
    // Only 4 of the 100 bytes are sent, so each case starts with the request still open.
    r.open(requestHead("POST", "/up", {{"Content-Length", {"100"}}}), "part", false);
    c.act(r);
    r.settle();
    // An empty serverSees leaves the events unchecked; it does not claim there were none.
    if (!c.serverSees.empty()) {
      ASSERT_FALSE(r.view.events.empty());
      EXPECT_EQ(r.view.events.back(), c.serverSees);
    }
    EXPECT_EQ(r.server.openStreams(), 0u);
    EXPECT_EQ(r.side->openStreams(), 0u);
    EXPECT_EQ(r.stats.open.load(), 0);
    EXPECT_EQ(r.stats.total.load(), 1u);
    EXPECT_EQ(r.stats.errors.load(), c.errors);
    EXPECT_EQ(r.apps[0].flow->cancelled, c.cancelled);
    // What the exchange reports after its end goes nowhere.
    r.apps[0].sink->piece("late");
    r.apps[0].sink->end();
    r.settle();
  }
}

TEST(StreamSide, StreamsOverTheLimitAreRefusedUnstarted) {
  rig r(defaultWindow, 1);
  r.open(requestHead("GET", "/a"), "", true);
  r.open(requestHead("GET", "/b"), "", true);
  EXPECT_EQ(r.apps.size(), 1u);
  EXPECT_EQ(r.view.events, (std::vector<std::string>{"reset 2 5 too many streams open"}));
  // The refused one counts as a request that failed; it was never open.
  EXPECT_EQ(r.stats.total.load(), 2u);
  // The refused stream never reaches onRequest, so receive itself adds it to both total and
  // errors.
  EXPECT_EQ(r.stats.errors.load(), 1u);
  EXPECT_EQ(r.stats.open.load(), 1);
  // Once the first has closed, a new stream is taken again.
  r.apps[0].sink->head(204, {});
  r.apps[0].sink->end();
  r.settle();
  r.open(requestHead("GET", "/c"), "", true);
  EXPECT_EQ(r.apps.size(), 2u);
  EXPECT_EQ(r.stats.total.load(), 3u);
  EXPECT_EQ(r.stats.errors.load(), 1u);
}

TEST(StreamSide, BrokenFramingEndsTheSession) {
  rig r;
  // The length is given because the text holds zero bytes, at which a plain literal would end. The
  // side reads the first byte as the kind, 9, and the last four as stream 1.
  auto got = r.side->receive(std::string("\x09\x00\x00\x00\x00\x01", 6));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(
      got.error().text.starts_with("stream/1: the server sent a message that cannot be "
                                   "read: "))
      << got.error().text;
}

}  // namespace
