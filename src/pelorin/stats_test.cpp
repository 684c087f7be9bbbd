/*
 * Checks the shared record through its public calls: the percentiles of recorded latencies, the
 * pairing of status with error text, and both again while eight threads write. The first two tests
 * use a single thread and expect exact values. The third can only check rules that hold at any
 * moment while the writers run, and compares exact totals once they are joined.
 */
#include "pelorin/stats.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

struct percentileCase {
  std::vector<int> millis;  // recorded in this order
  duration p50, p90;
};

TEST(TunnelStats, Percentiles) {
  std::vector<int> oneTo200, oneTo201;
  for (int i = 1; i <= 200; ++i) oneTo200.push_back(i);
  for (int i = 1; i <= 201; ++i) oneTo201.push_back(i);
  // An expected value is the sorted window's entry at size * 50 / 100 or size * 90 / 100. For 1 to
  // 201 the window holds 2 to 201, so index 100 gives 102 and index 180 gives 182.
  const percentileCase cases[] = {
      {{}, 0ms, 0ms},
      {{5}, 5ms, 5ms},
      {{1, 2}, 2ms, 2ms},
      {{7, 3, 10, 1, 9, 2, 8, 4, 6, 5}, 6ms, 10ms},
      {oneTo200, 101ms, 181ms},
      {oneTo201, 102ms, 182ms},  // the oldest entry has left the window
  };
  for (const auto& c : cases) {
    tunnelStats stats;
    for (int ms : c.millis) stats.recordLatency(std::chrono::milliseconds(ms));
    auto snap = stats.snapshot();
    EXPECT_EQ(snap.p50, c.p50) << c.millis.size() << " entries";
    EXPECT_EQ(snap.p90, c.p90) << c.millis.size() << " entries";
  }
}

TEST(TunnelStats, StatusAndErrorChangeTogether) {
  tunnelStats stats;
  EXPECT_EQ(stats.snapshot().status, "starting");
  stats.setStatus("reconnecting", "websocket: bad handshake");
  auto snap = stats.snapshot();
  EXPECT_EQ(snap.status, "reconnecting");
  EXPECT_EQ(snap.lastErr, "websocket: bad handshake");
  stats.setStatus("connecting", "");
  snap = stats.snapshot();
  EXPECT_EQ(snap.status, "connecting");
  EXPECT_EQ(snap.lastErr, "");
}

// Many workers finishing while the dashboard reads: every snapshot sees a whole window and a
// status paired with its own error text. Meaningful mostly under the thread sanitizer.
TEST(TunnelStats, ConcurrentWritersAndReader) {
  tunnelStats stats;
  constexpr int writers = 8, perWriter = 2000;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      auto snap = stats.snapshot();
      // A failed ASSERT returns from this lambda only, so the thread ends and the join below still
      // works.
      ASSERT_LE(snap.p50, snap.p90);
      ASSERT_TRUE((snap.status == "starting" && snap.lastErr.empty()) ||
                  (snap.status == "a" && snap.lastErr == "error a") ||
                  (snap.status == "b" && snap.lastErr == "error b"));
    }
  });
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < perWriter; ++i) {
        stats.total.fetch_add(1);
        stats.open.fetch_add(1);
        stats.recordLatency(std::chrono::microseconds(i));
        stats.open.fetch_sub(1);
        if (i % 100 == 0) stats.setStatus(w % 2 ? "a" : "b", w % 2 ? "error a" : "error b");
      }
    });
  }
  for (auto& t : threads) t.join();
  // Set only after the writers are joined, so the reader is not told to stop while they still
  // write.
  done = true;
  reader.join();
  auto snap = stats.snapshot();
  EXPECT_EQ(snap.total, std::uint64_t{writers * perWriter});
  EXPECT_EQ(snap.open, 0);
}

}  // namespace
