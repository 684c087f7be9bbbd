// Soak: many small requests through one session, then many sessions opened and closed, with
// the client's descriptors, threads and resident memory sampled from /proc at the start,
// during, after, and (optionally) after idle workers have timed out. Each must come back to
// its starting level. CI runs the short default; scripts/soak sets the long sizes:
//   PELORIN_SOAK_REQUESTS (20000), PELORIN_SOAK_SESSIONS (10), PELORIN_SOAK_IDLE=1 (off).

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <thread>

#include "faults/fault_rig.h"

namespace faults {
namespace {

long fromEnv(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atol(v) : fallback;
}

// Requests in flight at once: enough to keep several workers and connections busy.
constexpr long window = 64;
// An idle worker thread ends after 60 s.
constexpr auto idleTimeout = 60s;

void report(const char* when, const processUse& u) {
  std::cout << "soak " << when << ": " << u.text() << std::endl;
}

// Pushes `count` requests through the session, `window` at a time; true when every one was
// answered exactly once with 200.
bool pushRequests(faultRig& rig, tunnelPeer& peer, long count, processUse& during) {
  std::vector<unsigned char> seen(static_cast<std::size_t>(count), 0);
  long sent = 0, answered = 0, wrong = 0;
  while (answered < count) {
    std::string batch;
    while (sent < count && sent - answered < window) {
      batch += textFrame(requestJSON(std::to_string(sent++), "/s"));
    }
    if (!batch.empty()) peer.sendRaw(batch);
    auto m = peer.nextMessage(30s);
    if (!m) {
      ADD_FAILURE() << "no answer after " << answered << " of " << count;
      return false;
    }
    auto a = decodeAnswer(m->payload);
    long id = a ? std::atol(a->id.c_str()) : -1;
    if (!a || a->status != 200 || id < 0 || id >= count || seen[id]++ != 0) ++wrong;
    if (++answered == count / 2) during = rig.use().value_or(processUse{});
  }
  EXPECT_EQ(wrong, 0) << "answers that were failures, unknown or repeated";
  return wrong == 0;
}

TEST(Soak, RequestsAndSessionsLeaveNothingBehind) {
  const long requests = fromEnv("PELORIN_SOAK_REQUESTS", 20000);
  const long sessions = fromEnv("PELORIN_SOAK_SESSIONS", 10);
  const bool idle = fromEnv("PELORIN_SOAK_IDLE", 0) == 1;
  static_assert(window < 1000);

  faultRig rig;
  rig.app.route("/s", peers::localApp::text(200, "ok"));
  auto peer = rig.nextSession();
  ASSERT_TRUE(peer);
  auto before = rig.use();
  ASSERT_TRUE(before);
  report("before warm-up", *before);

  // Warm up: workers, pooled handles and connections to the app exist from here on.
  processUse ignored;
  ASSERT_TRUE(pushRequests(rig, *peer, 2 * window, ignored));
  auto start = rig.use();
  ASSERT_TRUE(start);
  report("start", *start);

  processUse duringRequests;
  auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(pushRequests(rig, *peer, requests, duringRequests));
  auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  report("during requests", duringRequests);
  std::cout << "soak: " << requests << " requests in " << took << " s" << std::endl;

  processUse duringSessions;
  for (long s = 0; s < sessions; ++s) {
    peer->close(1000, "soak");
    peer = rig.nextSession(10s);
    ASSERT_TRUE(peer) << "session " << s;
    auto a = rig.ask(*peer, "session-" + std::to_string(s), "/s");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    if (s == sessions / 2) duringSessions = rig.use().value_or(processUse{});
  }
  report("during sessions", duringSessions);

  auto after = settledUse(rig, *start, 2, 16 << 10, 10s);
  ASSERT_TRUE(after) << "the client is gone";
  report("after", *after);
  // Nothing grows with the number of requests or sessions: idle workers stay (until their
  // timeout) as many as were ever busy at once, and each session's client and connection go
  // with it. A worker is busy from its request until a little after its answer is written,
  // and the next request follows that answer, so on a busy machine several windows' worth can
  // be busy at once; a thread kept per request would be thousands.
  EXPECT_TRUE(backNear(*start, after, 2, 16 << 10));
  EXPECT_LE(after->fds, duringSessions.fds + 2);
  EXPECT_LE(after->threads, start->threads + 8 * window);
  EXPECT_LE(after->threads, duringSessions.threads + 2);

  if (idle) {
    std::this_thread::sleep_for(idleTimeout + 5s);  // the timeout itself is what is tested
    auto rested = rig.use();
    ASSERT_TRUE(rested);
    report("after the idle timeout", *rested);
    EXPECT_LE(rested->threads, before->threads + 1);
    EXPECT_TRUE(backNear(*start, rested, 2, 16 << 10));
  }
}

}  // namespace
}  // namespace faults
