// Bodies of any size through the tunnel, both ways: each arrives whole (its SHA-256 checked
// against what the other end sent) in the framing it was sent in; a visitor that stops
// reading holds up only its own stream; a visitor that goes away ends the app's connection;
// an answer the app cuts, or one the lost tunnel ends, reaches the visitor cut. The gigabyte
// transfers also read each process's peak memory, which flow control keeps small whatever the
// body's size.

#include <gtest/gtest.h>

#include <thread>

#include "streams/body_app.h"
#include "streams/pattern.h"
#include "streams/stream_rig.h"
#include "streams/visitor.h"

namespace streams {
namespace {

constexpr std::uint64_t MiB = 1 << 20, GiB = 1 << 30;

struct BodiesFixture : ::testing::Test {
  bodyApp app;
  std::unique_ptr<streamRig> rig;

  void SetUp() override {
    rig = std::make_unique<streamRig>(app.url());
    ASSERT_TRUE(rig->ready()) << rig->logs();
  }

  // Downloads n bytes and checks them against what the app sent.
  void expectDownload(std::uint64_t n, bool chunked, std::chrono::milliseconds limit) {
    SCOPED_TRACE(testing::Message() << n << " bytes" << (chunked ? " chunked" : ""));
    const std::size_t before = app.downloads().size();
    visitor v(rig->publicPort());
    const std::string target = "/bytes?n=" + std::to_string(n) + (chunked ? "&chunked" : "");
    ASSERT_TRUE(v.send(requestHead("GET", target, streamRig::host)));
    sha256 got;
    v.expect([&](std::string_view piece) { got.add(piece); });
    const auto end = v.read(limit);
    ASSERT_EQ(toString(end), "complete") << v.bodyBytes() << " bytes came" << rig->logs();
    EXPECT_EQ(v.status(), 200);
    EXPECT_EQ(got.bytes(), n);
    if (chunked) {
      EXPECT_EQ(v.header("Content-Length"), std::nullopt);
      EXPECT_EQ(v.header("Transfer-Encoding"), "chunked");
    } else {
      EXPECT_EQ(v.header("Content-Length"), std::to_string(n));
    }
    ASSERT_TRUE(app.waitDownloads(before + 1, 10s));
    const download sent = app.downloads().back();
    EXPECT_TRUE(sent.complete);
    EXPECT_EQ(got.hex(), sent.sha);
  }

  // Uploads n bytes and checks what the app received.
  void expectUpload(std::uint64_t n, std::chrono::milliseconds limit) {
    SCOPED_TRACE(testing::Message() << "an upload of " << n << " bytes");
    visitor v(rig->publicPort());
    ASSERT_TRUE(v.send(requestHead("POST", "/upload", streamRig::host,
                                   "Content-Length: " + std::to_string(n) + "\r\n")));
    sha256 sent;
    ASSERT_TRUE(v.sendPattern(n, sent, limit)) << sent.bytes() << " bytes went" << rig->logs();
    std::string answer;
    v.expect([&](std::string_view piece) { answer += piece; });
    ASSERT_EQ(toString(v.read(limit)), "complete") << rig->logs();
    EXPECT_EQ(v.status(), 200);
    EXPECT_EQ(answer, std::to_string(n) + " " + sent.hex());
  }

  void expectPeaksUnder(long limitKiB) {
    for (auto [name, pid] :
         {std::pair{"pelorin-server", rig->serverPid()}, std::pair{"pelorin", rig->clientPid()}}) {
      const long peak = peakResidentKiB(pid);
      ASSERT_GT(peak, 0) << name;
      EXPECT_LT(peak, limitKiB) << name << "'s peak resident memory, KiB";
      std::cout << name << " VmHWM " << peak << " KiB\n";
    }
  }
};

using Bodies = BodiesFixture;

TEST_F(Bodies, ArriveWholeInTheFramingTheyWereSentIn) {
  for (bool chunked : {false, true}) expectDownload(8 * MiB + 5, chunked, 60s);
  expectDownload(0, false, 10s);
  expectUpload(8 * MiB + 5, 60s);
}

TEST_F(Bodies, AVisitorThatStopsReadingHoldsUpOnlyItsOwnStream) {
  visitor slow(rig->publicPort());
  ASSERT_TRUE(slow.send(requestHead("GET", "/bytes?n=" + std::to_string(GiB), streamRig::host)));
  ASSERT_EQ(toString(slow.read(10s, [&] { return slow.bodyBytes() > 0; })), "stopped")
      << rig->logs();

  // The app is held up in its turn once every window and socket buffer on the way is full.
  std::uint64_t last = 0;
  int still = 0;
  const auto deadline = clock::now() + 20s;
  while (still < 3 && clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);  // a sample of something that has no event to wait for
    const std::uint64_t now = app.sending();
    still = now == last ? still + 1 : 0;
    last = now;
  }
  ASSERT_EQ(still, 3) << "the app never stopped sending: " << last << " bytes";
  EXPECT_LT(last, 64 * MiB) << "bytes the app could send to a visitor that reads nothing";
  std::cout << "the app was held after " << last << " bytes\n";

  for (int i = 0; i < 5; ++i) {
    visitor v(rig->publicPort());
    const auto start = clock::now();
    ASSERT_TRUE(v.send(requestHead("GET", "/bytes?n=1024", streamRig::host)));
    EXPECT_EQ(toString(v.read(10s)), "complete") << rig->logs();
    EXPECT_EQ(v.bodyBytes(), 1024u);
    const auto took = clock::now() - start;
    EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                        << " ms for 1 KiB beside the held download";
  }
}

TEST_F(Bodies, AVisitorGoingAwayEndsTheAppsConnectionWithinASecond) {
  visitor v(rig->publicPort());
  ASSERT_TRUE(v.send(requestHead("GET", "/bytes?n=" + std::to_string(GiB), streamRig::host)));
  ASSERT_EQ(toString(v.read(20s, [&] { return v.bodyBytes() >= 8 * MiB; })), "stopped")
      << rig->logs();
  const auto gone = clock::now();
  v.close();
  ASSERT_TRUE(app.waitDownloads(1, 5s)) << "the app still sends, " << app.sending() << " bytes";
  const download d = app.downloads().front();
  EXPECT_FALSE(d.complete);
  EXPECT_LT(d.ended - gone, 1s)
      << std::chrono::duration_cast<std::chrono::milliseconds>(d.ended - gone).count() << " ms";
}

TEST_F(Bodies, AnAnswerTheAppCutsReachesTheVisitorCut) {
  for (std::string target : {"/cut", "/cut?chunked"}) {
    SCOPED_TRACE(target);
    visitor v(rig->publicPort());
    ASSERT_TRUE(v.send(requestHead("GET", target, streamRig::host)));
    EXPECT_EQ(toString(v.read(10s)), "cut") << v.bodyBytes() << " bytes came" << rig->logs();
    EXPECT_EQ(v.status(), 200);
    EXPECT_LE(v.bodyBytes(), bodyApp::cutSent);
    if (target == "/cut") {
      EXPECT_EQ(v.header("Content-Length"), "1000000");
    }
  }
  // The tunnel goes on.
  expectDownload(1000, false, 10s);
}

TEST_F(Bodies, TheTunnelLostCutsEveryAnswerInProgress) {
  std::vector<std::unique_ptr<visitor>> visitors;
  for (bool chunked : {false, true}) {
    auto& v = visitors.emplace_back(std::make_unique<visitor>(rig->publicPort()));
    ASSERT_TRUE(v->send(requestHead(
        "GET", "/bytes?n=" + std::to_string(GiB) + (chunked ? "&chunked" : ""), streamRig::host)));
    ASSERT_EQ(toString(v->read(10s, [&] { return v->bodyBytes() > 0; })), "stopped") << rig->logs();
  }
  rig->killClient();
  for (auto& v : visitors) {
    EXPECT_EQ(toString(v->read(20s)), "cut") << v->bodyBytes() << " bytes came" << rig->logs();
    EXPECT_LT(v->bodyBytes(), GiB);
  }
}

// Release builds only (label "big"): sanitizers slow these down and inflate memory.
using GigabyteBodies = BodiesFixture;

TEST_F(GigabyteBodies, DownloadsArriveWholeWithEachProcessUnder64MiB) {
  for (bool chunked : {false, true}) expectDownload(GiB, chunked, 240s);
  expectPeaksUnder(64 * 1024);
}

TEST_F(GigabyteBodies, AnUploadArrivesWholeWithEachProcessUnder64MiB) {
  expectUpload(GiB, 240s);
  expectPeaksUnder(64 * 1024);
}

}  // namespace
}  // namespace streams
