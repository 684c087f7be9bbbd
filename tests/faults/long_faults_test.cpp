// Faults that only the client's own time limits end: a local app that never answers (60 s
// per exchange) and a tunnel server that stops reading (15 s per write). The program has no
// seam to shorten them, so the cases run side by side and cost one minute together.
// Also what notices a server that vanishes without a trace: TCP keep-alive.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "faults/fault_rig.h"
#include "faults/parallel.h"

namespace faults {
namespace {

void appNeverAnswers() {
  faultRig rig({.dashboard = true});
  rig.app.route("/hang", [](peers::exchange& ex) { ex.stall(90s); });
  auto peer = rig.nextSession();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(rig.ask(*peer, "warm", "/warm"));
  auto started = std::chrono::steady_clock::now();
  peer->sendText(requestJSON("hang", "/hang"));
  ASSERT_TRUE(rig.waitForCounters({2, 1, 0}));
  // Other requests are not held up meanwhile.
  auto other = rig.ask(*peer, "other", "/warm");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);

  auto got = rig.collect(*peer, 1, 75s);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, "hang");
  EXPECT_EQ(got[0].status, 502);
  ASSERT_TRUE(got[0].error);
  EXPECT_TRUE(got[0].error->starts_with("Get \"" + rig.app.url() + "/hang\": ")) << *got[0].error;
  EXPECT_NE(got[0].error->find("imeout"), std::string::npos) << *got[0].error;
  EXPECT_GT(took, 59s);
  EXPECT_LT(took, 70s);
  rig.waitForCounters({3, 0, 1});
  EXPECT_TRUE(rig.ask(*peer, "probe", "/warm"));
  EXPECT_TRUE(rig.duplicates().empty());
  EXPECT_EQ(rig.allOutput().find(secretToken), std::string::npos);
}

// The answer cannot be written while the server reads nothing; after 15 s the write fails,
// the connection is closed and the client connects again.
void serverStopsReading() {
  faultRig rig({.dashboard = true});
  rig.app.route("/big", peers::localApp::text(200, std::string(48 << 20, 'x')));
  auto peer = rig.nextSession();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(rig.ask(*peer, "warm", "/warm"));
  auto base = rig.use();
  ASSERT_TRUE(base);
  peer->pauseReading();
  auto started = std::chrono::steady_clock::now();
  peer->sendText(requestJSON("big", "/big"));
  ASSERT_TRUE(peer->waitBackPressure(20s));
  EXPECT_TRUE(rig.waitForDrawn("Last error: write: i/o timeout", 25s))
      << rig.dashboard().screenText();
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GT(took, 14s);
  EXPECT_LT(took, 25s);
  auto next = rig.nextSession(10s);
  ASSERT_TRUE(next);
  peer->resumeReading();
  EXPECT_TRUE(peer->waitClosed(10s));
  auto probe = rig.ask(*next, "probe", "/warm");
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->id, "probe");
  rig.waitForCounters({3, 0, 0});
  EXPECT_TRUE(backNear(*base, settledUse(rig, *base, 2, 64 << 10, 10s), 2, 64 << 10));
}

TEST(LongFaults, TheExchangeAndTheWriteLimitsEndWhatHangs) {
  inParallel({appNeverAnswers, serverStopsReading});
}

// A server that disappears without a FIN or RST (a host gone, a cable pulled) cannot be
// made on loopback; what would notice it is the tunnel socket's keep-alive, checked here
// on the client's own socket: first probe after 15 s of silence, then every 15 s.
TEST(LongFaults, TheTunnelSocketProbesASilentServer) {
  faultRig rig;
  auto peer = rig.nextSession();
  ASSERT_TRUE(peer);
  auto k = testing_support::keepAliveOf(rig.pid(), rig.server.port());
  ASSERT_TRUE(k) << "no socket to the tunnel server found";
  EXPECT_TRUE(k->enabled);
  EXPECT_EQ(k->idleSeconds, 15);
  EXPECT_EQ(k->intervalSeconds, 15);
  EXPECT_GT(k->probes, 0);
  RecordProperty("silentServerNoticedAfterSeconds",
                 k->idleSeconds + k->intervalSeconds * k->probes);
}

// A body still streaming when the 60 s run out is a counted failure, not a 200 with what had
// arrived.
TEST(LongFaults, AnEndlessBodyEndsAsAFailureAtTheLimit) {
  faultRig rig({.dashboard = true});
  rig.app.route("/endless", [](peers::exchange& ex) {
    ex.writeRaw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    std::string chunk = "400\r\n" + std::string(1024, 'e') + "\r\n";
    while (ex.tryWrite(chunk)) ex.stall(100ms);
  });
  auto peer = rig.nextSession();
  ASSERT_TRUE(peer);
  peer->sendText(requestJSON("endless", "/endless"));
  auto got = rig.collect(*peer, 1, 75s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].status, 502);
  EXPECT_TRUE(got[0].error);
  rig.waitForCounters({1, 0, 1});
  EXPECT_TRUE(rig.ask(*peer, "probe", "/warm"));
}

// A body that never ends arrives as fast as loopback carries it and is held whole, so the
// client runs out of memory before the 60 s limit: that request fails, the client lives on.
// Run with an address-space limit on the client so that the machine does not run out.
TEST(LongFaults, AnEndlessFastBodyDoesNotExhaustTheClient) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers need more address space than the limit leaves";
#endif
  faultRig rig;
  rlimit limit{2L << 30, 2L << 30};
  ASSERT_EQ(::prlimit(rig.pid(), RLIMIT_AS, &limit, nullptr), 0);
  rig.app.route("/flood", [](peers::exchange& ex) {
    ex.writeRaw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    std::string chunk = "100000\r\n" + std::string(1 << 20, 'f') + "\r\n";
    while (ex.tryWrite(chunk)) {
    }
  });
  auto peer = rig.nextSession();
  ASSERT_TRUE(peer);
  peer->sendText(requestJSON("flood", "/flood"));
  auto got = rig.collect(*peer, 1, 75s);
  EXPECT_TRUE(rig.alive()) << "the client died: " << rig.allOutput();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].status, 502);
  EXPECT_TRUE(got[0].error);
  EXPECT_TRUE(rig.ask(*peer, "probe", "/probe"));
}

}  // namespace
}  // namespace faults
