// Faults of the tunnel server that end a session. Whatever the server does, the client answers
// as the protocol asks, keeps running, opens the next session three seconds later and serves
// it; nothing is answered twice, a later session answers nothing of an earlier one, `open`
// returns to 0 and descriptors and memory come back. Each case runs twice: in plain mode,
// and with the debug dashboard, where the counters and the reason are read off the screen
// and every byte drawn is searched for the token.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "faults/fault_rig.h"
#include "faults/parallel.h"

namespace faults {
namespace {

struct sessionFault {
  std::string name;
  // Breaks the session; returns how many requests the client had accepted in it.
  std::function<int(faultRig&, tunnelPeer&)> act;
  // Why the session ended, as the debug dashboard shows it: one of these (a text, or the
  // start of one).
  std::vector<std::string> lastError;
  std::optional<int> closeReply = std::nullopt;  // the client's close frame before it goes
  // Undoes what act left in place, once the session's end has been checked.
  std::function<void(faultRig&)> restore = nullptr;
};

int sendRaw(faultRig&, tunnelPeer& peer, std::string bytes) {
  peer.sendRaw(bytes);
  return 0;
}

sessionFault violation(std::string name, std::string bytes, std::string reason) {
  return {name,
          [bytes](faultRig& rig, tunnelPeer& peer) { return sendRaw(rig, peer, bytes); },
          {"websocket: " + reason},
          1002};
}

const std::string abnormal = "websocket: close 1006 (abnormal closure): unexpected EOF";

std::vector<sessionFault> sessionFaults() {
  using namespace std::string_literals;
  return {
      {"vanishes without a close",
       [](faultRig&, tunnelPeer& peer) {
         peer.vanish();
         return 0;
       },
       {abnormal}},
      {"vanishes in the middle of a frame",
       [](faultRig&, tunnelPeer& peer) {
         peer.sendRaw("\x81\x7e\x03\xe8" + std::string(10, '{'));  // 10 of 1000 bytes
         peer.vanish();
         return 0;
       },
       {abnormal}},
      {"closes in the middle of a fragmented message",
       [](faultRig&, tunnelPeer& peer) {
         peer.sendFrame(1, R"({"type":"request",)", false);
         peer.close(1000, "bye");
         return 0;
       },
       {"websocket: close 1000 (normal): bye"},
       1000},
      {"closes while 50 workers are writing",
       [](faultRig& rig, tunnelPeer& peer) {
         auto arrived = std::make_shared<std::atomic<int>>(0);
         rig.app.route("/w", [arrived](peers::exchange& ex) {
           arrived->fetch_add(1);
           ex.stall(100ms);
           ex.reply(200, {}, std::string(200 << 10, 'w'));
         });
         for (int i = 0; i < 50; ++i) peer.sendText(requestJSON("w" + std::to_string(i), "/w"));
         // Once the server has gone the client reads nothing more, and a slow one (a sanitizer
         // build on a busy machine) may not have taken every request by the first answer: the
         // server goes only when each has reached the app, and so was taken and counted.
         for (int i = 0; i < 300 && arrived->load() < 50; ++i) std::this_thread::sleep_for(100ms);
         EXPECT_EQ(arrived->load(), 50) << "not every request reached the app";
         EXPECT_EQ(rig.collect(peer, 1, 30s).size(), 1u) << "no worker got to write";
         peer.vanish();
         return 50;
       },
       // Whichever the client meets first: the end of the stream, a write that fails, or a
       // read that meets the reset (when no write was under way on the connection's thread).
       {abnormal, "write: ", "read: Connection reset by peer"}},
      // Every attempt is refused until the session's end has been checked: on a loaded machine
      // a pane may be left unread for a whole pause, and the one refused attempt's frame with
      // it (the dashboard draws only its latest frame).
      {"refuses the next upgrade",
       [](faultRig& rig, tunnelPeer& peer) {
         while (rig.server.nextAttempt(0ms)) {
         }
         rig.server.refuseWith(503);
         peer.vanish();
         EXPECT_TRUE(rig.server.nextAttempt(10s)) << "no attempt after the vanished session";
         return 0;
       },
       {"websocket: bad handshake"},
       std::nullopt,
       [](faultRig& rig) { rig.server.refuseWith(0); }},
      violation("bad opcode", "\x83\x00"s, "bad opcode 3"),
      violation("RSV1", "\xc1\x00"s, "RSV1 set"),
      violation("RSV2", "\xa1\x00"s, "RSV2 set"),
      violation("RSV3", "\x91\x00"s, "RSV3 set"),
      violation("masked server frame", "\x81\x81\x01\x02\x03\x04y"s, "bad MASK"),
      violation("control frame over 125 bytes", "\x89\x7e\x00\x7e"s + std::string(126, 'p'),
                "len > 125 for control"),
      violation("fragmented control frame", "\x09\x01p"s, "FIN not set on control"),
      violation("close reason not UTF-8", "\x88\x04\x03\xe8\xff\xfe"s,
                "invalid utf8 payload in close frame"),
      violation("reserved close code", "\x88\x02\x03\xec"s, "bad close code 1004"),
      violation("continuation without a start", "\x80\x01x"s, "continuation after FIN"),
      violation("data frame inside a message", "\x01\x01{\x81\x01x"s, "data before FIN"),
  };
}

// As many as the largest case has in flight.
constexpr int warmUps = 50;

// One fault from a fresh client to the served session after it; `dashboard` adds what the
// debug dashboard shows.
void runSessionFault(const sessionFault& fault, bool dashboard) {
  SCOPED_TRACE(fault.name);
  faultRig rig({.dashboard = dashboard});
  auto peer = rig.nextSession();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(rig.warmUp(*peer, warmUps));
  auto base = rig.use();
  ASSERT_TRUE(base);

  int accepted = fault.act(rig, *peer);

  if (fault.closeReply) {
    std::optional<testing_support::wsFrame> f;
    do {
      f = peer->nextFrame(5s);
    } while (f && f->opcode != 8);
    ASSERT_TRUE(f) << "no close frame from the client";
    EXPECT_EQ(f->closeCode(), fault.closeReply);
  }
  EXPECT_TRUE(peer->waitClosed(5s)) << "the client kept the broken connection";
  if (dashboard) {
    std::vector<std::string> shown;
    for (const auto& e : fault.lastError) shown.push_back("Last error: " + e);
    EXPECT_TRUE(rig.waitForDrawn(shown, 8s)) << rig.dashboard().screenText();
  }
  if (fault.restore) fault.restore(rig);

  auto next = rig.nextSession();
  ASSERT_TRUE(next);
  EXPECT_TRUE(rig.alive());
  // The new session serves, and sends nothing on behalf of the old one.
  next->sendText(requestJSON("probe", "/probe"));
  for (const auto& a : rig.collect(*next, 1, 10s)) {
    EXPECT_EQ(a.id, "probe") << "a later session answered a request of an earlier one";
    EXPECT_EQ(a.status, 200);
  }
  EXPECT_EQ(rig.answered()["probe"], 1);
  EXPECT_TRUE(rig.duplicates().empty());

  if (dashboard) {
    EXPECT_TRUE(rig.waitForScreen("online"));
    rig.waitForCounters({accepted + warmUps + 1, 0, 0});
    EXPECT_EQ(rig.dashboard().screenText().find("Last error"), std::string::npos);
  }
  EXPECT_TRUE(backNear(*base, settledUse(rig, *base, 2, 16 << 10, 10s), 2, 16 << 10));
  EXPECT_EQ(rig.allOutput().find(secretToken), std::string::npos);
  EXPECT_EQ(rig.allAnswers().find(secretToken), std::string::npos);
}

class SessionFaults : public ::testing::TestWithParam<bool> {};

// The cases run side by side, each with its own client: together they take about as long
// as one reconnect pause.
TEST_P(SessionFaults, EachEndsTheSessionAndTheNextOneServes) {
  std::vector<std::function<void()>> cases;
  for (const auto& f : sessionFaults()) {
    cases.push_back([f, dashboard = GetParam()] { runSessionFault(f, dashboard); });
  }
  inParallel(cases);
}

INSTANTIATE_TEST_SUITE_P(Modes, SessionFaults, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "DebugDashboard" : "Plain"; });

// A frame length with its top bit set is invalid in RFC 6455: rejected like any violation,
// not waited for.
TEST(SessionFaults, FrameLengthWithTheTopBitSetIsAViolation) {
  runSessionFault({"2^63 length",
                   [](faultRig& rig, tunnelPeer& peer) {
                     return sendRaw(rig, peer, std::string("\x81\x7f\x80\0\0\0\0\0\0\0", 10));
                   },
                   {"websocket: "},
                   1002},
                  false);
}

}  // namespace
}  // namespace faults
