// One tunnel session (`run`) and its writer, in process, against the test tunnel server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "peers/tunnel_server.h"
#include "pelorin/forward.h"
#include "pelorin/session.h"
#include "pelorin/stats.h"
#include "pelorin/tunnel_connection.h"
#include "protocol/messages.h"
#include "support/own_loop.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing_support::testTunnelServer;

// `run` on a thread of its own, with a statistics record the test reads.
class sessionRun {
 public:
  // The thread holds its own shared_ptr to the record, so the record stays valid even if the
  // destructor has to detach the thread. The pool is passed as a bare pointer and must outlive the
  // session.
  explicit sessionRun(const std::string& server, const std::string& token = "t",
                      workerPool* workers = &requestWorkers())
      : s_(std::make_shared<shared>()) {
    // Port 1 on loopback is expected to have no listener, so a forwarded request fails quickly
    // with a refused connection.
    s_->local = *net::parseURL("http://127.0.0.1:1");
    thread_ = std::thread([s = s_, server, token, workers] {
      s->done.set_value(run(server, token, "x", s->local, s->stats, *workers));
    });
    // The session may already have ended here; the promise keeps its result for the future.
    result_ = s_->done.get_future();
  }
  // Once ended() has returned an error the future is no longer valid, so the wait is skipped. A
  // session that is still running after ten seconds is reported and its thread detached, since a
  // join would hang the whole test program and destroying a joinable thread would terminate it.
  ~sessionRun() {
    if (result_.valid() && result_.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the session did not end";
      thread_.detach();
      return;
    }
    thread_.join();
    // Workers hold the statistics record by reference: let them finish first.
    for (int i = 0; i < 1000 && s_->stats.open.load() > 0; ++i) std::this_thread::sleep_for(10ms);
    // The loop above gives workers up to 1000 times 10 ms, about ten seconds, before this check.
    EXPECT_EQ(s_->stats.open.load(), 0) << "a worker outlived its test";
    // A worker records its latency just after lowering `open`; as in the program, the record
    // is never destroyed while the process runs.
    static std::mutex keptMu;
    // The vector is allocated and never deleted, so no static destructor frees the records at exit
    // while a worker might still touch one. The mutex guards the push.
    static auto* kept = new std::vector<std::shared_ptr<shared>>;
    std::lock_guard lock(keptMu);
    kept->push_back(s_);
  }

  // The error that ended the session, or nullopt if it is still running.
  std::optional<Error> ended(std::chrono::milliseconds timeout) {
    // A timeout leaves the future usable, so the call can be repeated. After an error has been
    // returned it must not be called again, because get() empties the future.
    if (result_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }
  tunnelStats& stats() { return s_->stats; }

 private:
  // Owned jointly by the test and the session's thread, so neither depends on the other ending
  // first.
  struct shared {
    net::url local;
    tunnelStats stats;
    std::promise<Error> done;
  };
  std::shared_ptr<shared> s_;
  std::thread thread_;
  std::future<Error> result_;
};

// The key is matched without regard to case ("TYPE" counts) but the value is not ("Request"
// doesn't). Binary messages, unknown fields, a null header and text after the first JSON value do
// not stop a request from being counted.
TEST(Session, OnlyMessagesOfTypeRequestAreCounted) {
  testTunnelServer server;
  sessionRun session(server.url());
  auto peer = server.accept(5s);
  ASSERT_TRUE(peer);
  const struct {
    std::string message;
    bool binary, counted;
  } cases[] = {
      {R"({"type":"response","id":"1"})", false, false},
      {R"({"type":"Request","id":"2"})", false, false},
      {R"({"type":"","id":"3"})", false, false},
      {R"({"id":"4"})", false, false},
      {"null", false, false},
      {R"({"TYPE":"request","id":"5"})", false, true},
      {R"({"type":"request","id":"6","trace_id":"z"})", true, true},
      {R"(  {"type":"request","id":"7"}{"type":"response"} trailing)", false, true},
      {R"({"type":"request","id":"8","header":null,"body_b64":""})", false, true},
  };
  std::uint64_t want = 0;
  for (const auto& c : cases) {
    c.binary ? peer->sendBinary(c.message) : peer->sendText(c.message);
    // A bool adds 0 or 1; the messages with ids 5 to 8 bring the total to 4.
    want += c.counted;
  }
  // The close is sent behind the messages and the session reads in order, so once it has ended
  // each message has been seen and the total can be compared.
  peer->close(1000, "bye");
  auto err = session.ended(10s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "websocket: close 1000 (normal): bye");
  EXPECT_EQ(session.stats().total.load(), want);
  auto snap = session.stats().snapshot();
  // The end of a session doesn't reset the status, so it still reads as it did while connected.
  EXPECT_EQ(snap.status, "online");
  // Answers of the counted requests may come first; the close reply follows them.
  std::optional<testing_support::wsFrame> reply;
  // The bound keeps a stream of unexpected frames from holding the test forever.
  for (int i = 0; i < 20; ++i) {
    reply = peer->nextFrame(5s);
    if (!reply || reply->opcode == 8) break;
  }
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->closeCode(), 1000);
  EXPECT_TRUE(peer->waitClosed(5s)) << "the session closes its connection";
}

// Each way to end a session is checked for its error text and, where a case sets one, its close
// reply. A close from the server is answered with its own code and broken framing with 1002. Cases
// that set neither reply field leave the reply unchecked.
TEST(Session, WhatEndsASession) {
  testTunnelServer server;
  using peerPtr = std::shared_ptr<testing_support::tunnelPeer>;
  // An example of the raw bytes: 0xD1 is 1101 0001 in binary, which is FIN, RSV1, RSV3 and opcode
  // 1, hence the error naming RSV1 and RSV3. The masked frame sets the top bit of its length byte,
  // which a server must not do, and gives an explicit length because its mask is four zero bytes.
  const struct {
    std::string name;
    std::function<void(const peerPtr&)> act;
    std::string error;                            // "" : any text
    std::optional<int> replyCode = std::nullopt;  // the close frame the client answers with
    bool emptyReply = false;
  } cases[] = {
      {"close 1001", [](const peerPtr& p) { p->close(1001, "restart"); },
       "websocket: close 1001 (going away): restart", 1001},
      {"close 3000", [](const peerPtr& p) { p->close(3000, ""); }, "websocket: close 3000", 3000},
      {"close without code", [](const peerPtr& p) { p->closeWithoutCode(); },
       "websocket: close 1005 (no status)", std::nullopt, true},
      {"vanish", [](const peerPtr& p) { p->vanish(); },
       "websocket: close 1006 (abnormal closure): unexpected EOF"},
      {"half a frame",
       [](const peerPtr& p) {
         // 0x7E is length 126, which announces a two-byte length. Only one of those bytes follows,
         // so the connection ends inside the frame header.
         p->sendRaw("\x81\x7e\x01");
         p->vanish();
       },
       "websocket: close 1006 (abnormal closure): unexpected EOF"},
      {"RSV bits", [](const peerPtr& p) { p->sendRaw("\xd1\x01x"); },
       "websocket: RSV1 set, RSV3 set", 1002},
      {"bad close code", [](const peerPtr& p) { p->close(1004, ""); },
       "websocket: bad close code 1004", 1002},
      {"masked frame", [](const peerPtr& p) { p->sendRaw(std::string("\x81\x81\0\0\0\0x", 7)); },
       "websocket: bad MASK", 1002},
      {"empty message", [](const peerPtr& p) { p->sendText(""); }, "unexpected EOF"},
      {"blank message", [](const peerPtr& p) { p->sendText(" \n\t"); }, "unexpected EOF"},
      {"cut JSON", [](const peerPtr& p) { p->sendText(R"({"type":"requ)"); }, "unexpected EOF"},
      {"id is a number", [](const peerPtr& p) { p->sendText(R"({"type":"request","id":7})"); }, ""},
      {"not JSON", [](const peerPtr& p) { p->sendText("hello"); }, ""},
      {"an array", [](const peerPtr& p) { p->sendText("[1]"); }, ""},
  };
  // A new session for each case gives it a fresh connection and fresh counters.
  for (const auto& c : cases) {
    sessionRun session(server.url());
    auto peer = server.accept(5s);
    ASSERT_TRUE(peer) << c.name;
    c.act(peer);
    auto err = session.ended(10s);
    ASSERT_TRUE(err) << c.name;
    if (c.error.empty()) {
      EXPECT_FALSE(err->text.empty()) << c.name;
    } else {
      EXPECT_EQ(err->text, c.error) << c.name;
    }
    // This includes the message whose type is "request" but whose id is a number: it fails to
    // decode before it is counted.
    EXPECT_EQ(session.stats().total.load(), 0u) << c.name;
    if (c.replyCode || c.emptyReply) {
      auto reply = peer->nextFrame(5s);
      ASSERT_TRUE(reply) << c.name;
      EXPECT_EQ(reply->opcode, 8) << c.name;
      // For a close without a code both sides are nullopt and the payload must be empty. Otherwise
      // the payload is just the two code bytes, so a reason such as "restart" is not echoed.
      EXPECT_EQ(reply->closeCode(), c.replyCode) << c.name;
      EXPECT_EQ(reply->payload.size(), c.replyCode ? 2u : 0u) << c.name;
    }
  }
}

// Only a request with a large body needs a worker (to decode it); a small one goes straight to
// the session's loop.
TEST(Session, ARequestThatGetsNoWorkerIsAnswered502AndCounted) {
  // The launcher throws the kind of error std::thread raises when the system has no thread to
  // give. The pool is declared before the session so that it is destroyed after it.
  testTunnelServer server;
  workerPool refusing(1s, [](std::function<void()>) {
    throw std::system_error(EAGAIN, std::generic_category(), "thread");
  });
  sessionRun session(server.url(), "t", &refusing);
  auto peer = server.accept(5s);
  ASSERT_TRUE(peer);
  // Four characters over the limit, one base64 group, is enough to make the request need a worker.
  const std::string largeBody(inlineBodyLimit + 4, 'A');
  peer->sendText(R"({"type":"request","id":"r1","method":"POST","path":"/","body_b64":")" +
                 largeBody + R"("})");
  auto answer = peer->nextMessage(5s);
  ASSERT_TRUE(answer);
  // The text "thread: " and the system's message come from what() of the thrown error. The message
  // is taken from the category because its wording differs between platforms.
  EXPECT_EQ(answer->payload,
            R"({"type":"response","id":"r1","status_code":502,"header":{},"body_b64":"",)"
            R"("error":"cannot start a worker thread: thread: )" +
                std::generic_category().message(EAGAIN) + "\"}\n");
  // The second request shows that the session survived the first failure. Both answers are 502, so
  // only the error text tells a missing worker from an app that refused the connection.
  peer->sendText(R"({"type":"request","id":"r2","method":"GET","path":"/"})");
  answer = peer->nextMessage(5s);
  ASSERT_TRUE(answer);
  EXPECT_THAT(answer->payload, HasSubstr(R"("id":"r2","status_code":502)"));
  EXPECT_THAT(answer->payload, HasSubstr("Connection refused")) << "the app was asked";
  peer->close(1000, "");
  ASSERT_TRUE(session.ended(10s));
  EXPECT_EQ(session.stats().total.load(), 2u);
  EXPECT_EQ(session.stats().errors.load(), 2u);
  // r2's writer (the loop's thread) lowers open once its write has returned.
  for (int i = 0; i < 500 && session.stats().open.load() != 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(session.stats().open.load(), 0);
}

// These calls return before any session is online, so run is called directly, without a thread of
// its own.
TEST(Session, HandshakeFailuresAndURLs) {
  testTunnelServer server;
  server.refuseWith(401);
  tunnelStats stats;
  auto local = *net::parseURL("http://127.0.0.1:1");
  EXPECT_EQ(run(server.url(), "t", "x", local, stats).text, "websocket: bad handshake");
  EXPECT_EQ(stats.snapshot().status, "starting") << "a failed handshake leaves the status alone";
  EXPECT_EQ(run("http://127.0.0.1:1", "t", "x", local, stats).text, "malformed ws or wss URL");
  // A connect URL that cannot be parsed is shown only up to its "?": never the token.
  auto err = run("ws://127.0.0.1:+1", "s3cr3t", "x", local, stats);
  EXPECT_EQ(err.text, R"(parse "ws://127.0.0.1:+1/connect": invalid port ":+1" after host)");
  // Checked apart from the exact text, so the token's absence stays tested even if the wording
  // above is changed.
  EXPECT_EQ(err.text.find("s3cr3t"), std::string::npos);
}

TEST(Session, LargeMessageFromTheServer) {
  testTunnelServer server;
  sessionRun session(server.url());
  auto peer = server.accept(5s);
  ASSERT_TRUE(peer);
  // 50 << 20 is 52,428,800 base64 characters, which decode to 39,321,600 bytes.
  std::string body(50 << 20, 'A');
  peer->sendText(R"({"type":"request","id":"big","body_b64":")" + body + R"("})");
  peer->close(1000, "");
  auto err = session.ended(30s);
  ASSERT_TRUE(err);
  // The close was sent behind the large message, so seeing its text means the message was read
  // whole. The request has no method or path and still counts.
  EXPECT_EQ(err->text, "websocket: close 1000 (normal)");
  EXPECT_EQ(session.stats().total.load(), 1u);
}

// The writer: a Response on a dialled connection, as workers hand it over.
class writerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dialed = testing_support::dialOnOwnLoop(server.url());
    ASSERT_TRUE(dialed) << dialed.error().text;
    conn = std::make_shared<tunnelConnection>(*dialed);
    raw = *dialed;
    peer = server.accept(5s);
    ASSERT_TRUE(peer);
  }

  testTunnelServer server;
  // Kept beside conn, which wraps the same connection, so that a test can close it underneath the
  // writer.
  std::shared_ptr<net::websocket::connection> raw;
  std::shared_ptr<tunnelConnection> conn;
  std::shared_ptr<testing_support::tunnelPeer> peer;
};

TEST_F(writerTest, TenThousandBytesOfJSONGoOutInThreeFrames) {
  protocol::Response r;
  r.ID = "id-1";
  r.StatusCode = 200;
  r.Header = protocol::HeaderMap{};
  // The response is encoded once with an empty body to learn its fixed size. Each "Q" then adds
  // exactly one byte, as it needs no escaping, which brings the whole to 10,000.
  r.BodyB64 = std::string(10000 - protocol::encodeResponse(r).size(), 'Q');
  std::string json = protocol::encodeResponse(r);
  ASSERT_EQ(json.size(), 10000u);
  conn->writeResponse(r, [] {});
  std::string joined;
  // 4096 + 4096 + 1808 = 10,000: full frames first, then the rest.
  for (std::size_t want : {4096u, 4096u, 1808u}) {
    auto f = peer->nextFrame(5s);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload.size(), want);
    EXPECT_TRUE(f->masked);
    joined += f->payload;
  }
  EXPECT_EQ(joined, json);
  // The newline belongs to the message and is included in the 10,000 bytes.
  EXPECT_TRUE(joined.ends_with("}\n"));
}

// Six threads write five messages each, 30 in all. Bodies run from 0 to 12,005 characters, so the
// larger ones need several frames, and frames of two messages mixed together would give a payload
// that was never sent. Sets are compared because the order between threads is not fixed; the "w-i"
// ids keep the messages distinct.
TEST_F(writerTest, ConcurrentWorkersWriteWholeMessages) {
  std::set<std::string> sent;
  std::mutex mu;
  std::vector<std::thread> workers;
  for (int w = 0; w < 6; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 5; ++i) {
        protocol::Response r;
        r.ID = std::to_string(w) + "-" + std::to_string(i);
        r.StatusCode = 200;
        r.BodyB64 = std::string(3000 * i + w, 'b');
        {
          // The lock covers only the set and is released before the write, so that the writers
          // really compete for the connection.
          std::lock_guard lock(mu);
          sent.insert(protocol::encodeResponse(r));
        }
        conn->writeResponse(r, [] {});
      }
    });
  }
  std::set<std::string> got;
  // Reading goes on while the writers run. Joining them first could block if unread data filled
  // the socket buffers.
  for (int i = 0; i < 30; ++i) {
    auto m = peer->nextMessage(10s);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->opcode, 1);
    got.insert(m->payload);
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(got, sent);
}

TEST_F(writerTest, AWriteOnAnEndedSessionFailsAtOnce) {
  raw->close();
  protocol::Response r;
  r.ID = "late";
  std::atomic<int> ended = 0;
  conn->writeResponse(r, [&] { ++ended; });
  conn->writeResponse(r, [&] { ++ended; });
  // Read without any wait, so both callbacks must have run inside the calls, even though neither
  // response could be sent.
  EXPECT_EQ(ended, 2) << "both writes end before the calls return";
  EXPECT_FALSE(peer->nextMessage(200ms));
}

}  // namespace
