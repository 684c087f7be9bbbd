// Loads a tunnel server can put on the client: one enormous message, and thousands of
// requests at once. Each is answered, exactly once, and the client's use of descriptors,
// threads and memory comes back afterwards.

#include <gtest/gtest.h>

#include <set>

#include "faults/fault_rig.h"
#include "text/base64.h"

namespace faults {
namespace {

// Every request of a burst, all sent before the first answer can come back.
std::string burst(int count, std::string_view path) {
  std::string frames;
  for (int i = 0; i < count; ++i) frames += textFrame(requestJSON(std::to_string(i), path));
  return frames;
}

// Sends `count` requests in one write and expects every one answered once within `limit`.
void expectBurstAnswered(int count, std::chrono::milliseconds limit) {
  faultRig rig;
  rig.app.route("/small", peers::localApp::text(200, "ok"));
  auto peer = rig.nextSession();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(rig.warmUp(*peer, 64));  // as many kept-open connections as the client pools
  auto base = rig.use();
  ASSERT_TRUE(base);

  auto started = std::chrono::steady_clock::now();
  peer->sendRaw(burst(count, "/small"));
  auto got = rig.collect(*peer, count, limit);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(got.size(), static_cast<std::size_t>(count))
      << "answered in " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
      << " ms";
  std::set<std::string> ids;
  for (const auto& a : got) {
    EXPECT_EQ(a.status, 200);
    ids.insert(a.id);
  }
  EXPECT_EQ(ids.size(), got.size()) << "an id was answered twice";
  EXPECT_TRUE(rig.alive());
  auto probe = rig.ask(*peer, "probe", "/small");
  ASSERT_TRUE(probe);
  // Each worker of the burst stays as an idle thread, stack and all, until its 60 s idle
  // timeout (the soak run waits for that): about 40 KiB of resident memory each, 64 allowed.
  long idleStacksKiB = 64L * count;
  // A burst this large starts the HTTP client's crowd loop, which stays with the client: its
  // event loop and libcurl's multi handle hold five descriptors.
  constexpr int fdMargin = 5;
  EXPECT_TRUE(backNear(*base, settledUse(rig, *base, fdMargin, idleStacksKiB, 10s), fdMargin,
                       idleStacksKiB));
}

TEST(LoadFaults, ABurstOfAThousandRequestsIsAnsweredOnce) {
  expectBurstAnswered(1000, 60s);
}

TEST(LoadFaults, ABurstOfTenThousandRequestsIsAnsweredWithinTenSeconds) {
  expectBurstAnswered(10000, 10s);
}

TEST(LoadFaults, AHundredMegabyteMessageIsForwardedAndTheMemoryGivenBack) {
  faultRig rig;
  rig.app.route("/size", [](peers::exchange& ex) {
    ex.reply(200, {}, std::to_string(ex.request.body.size()));
  });
  auto peer = rig.nextSession();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(rig.warmUp(*peer, 8));
  auto base = rig.use();
  ASSERT_TRUE(base);

  constexpr std::size_t bodySize = 75'000'000;  // 100,000,000 characters of base64
  std::string message =
      requestJSON("big", "/size", text::base64Encode(std::string(bodySize, 'b')), "POST");
  ASSERT_GT(message.size(), 100'000'000u);
  peer->sendText(message);
  message = std::string();
  auto got = rig.collect(*peer, 1, 60s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].status, 200);
  EXPECT_EQ(got[0].body, std::to_string(bodySize));
  rig.app.clear();  // the app's own copy of the body

  auto probe = rig.ask(*peer, "probe", "/size");
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->status, 200);
  // Every buffer of the message was large enough to be mapped on its own, so freeing it
  // returns it to the system.
  EXPECT_TRUE(backNear(*base, settledUse(rig, *base, 2, 32 << 10, 10s), 2, 32 << 10));
}

}  // namespace
}  // namespace faults
