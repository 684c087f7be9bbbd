#include "pelorin/dashboard_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "term/style.h"

namespace {

using namespace std::chrono_literals;
using term::colorProfile;

std::vector<std::string> lines(const std::string& frame) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto nl = frame.find('\n', start);
    out.push_back(frame.substr(start, nl - start));
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
}

// The frame during the pause after a failed connection, in debug mode.
frameInputs reconnectingFrame(colorProfile profile) {
  frameInputs in;
  in.snap.status = "reconnecting";
  in.snap.lastErr = "unexpected EOF";
  in.snap.total = 12;
  in.snap.open = 0;
  in.snap.errors = 1;
  in.snap.p50 = 38ms;
  in.snap.p90 = 1200ms;
  in.publicURL = "https://k3f9a01c.<base domain>";
  in.localURL = "http://127.0.0.1:3000";
  in.uptime = 2h + 3min + 400ms;
  in.debug = true;
  in.profile = profile;
  return in;
}

constexpr const char* exampleFrame = R"(pelorin
                                                                              
╭────────────────────────────────────────────────────────────────────────────╮
│                                                                            │
│  Session Status   reconnecting                                             │
│  Forwarding       https://k3f9a01c.<base domain> -> http://127.0.0.1:3000  │
│  Uptime           2h3m0s                                                   │
│                                                                            │
│  Connections                                                               │
│    ttl 12       opn 0        err 1        p50 38ms     p90 1.2s            │
│                                                                            │
╰────────────────────────────────────────────────────────────────────────────╯

Last error: unexpected EOF

q / esc / ctrl+c to stop)";

TEST(DashboardView, FrameWithoutColourIsTheExampleLetterForLetter) {
  std::string frame = dashboardFrame(reconnectingFrame(colorProfile::none));
  EXPECT_EQ(frame, exampleFrame);
  EXPECT_EQ(frame.find('\x1b'), std::string::npos);
  EXPECT_NE(frame.back(), '\n');
}

TEST(DashboardView, DebugFrameHasSixteenLinesOtherwiseFourteen) {
  frameInputs in = reconnectingFrame(colorProfile::none);
  EXPECT_EQ(lines(dashboardFrame(in)).size(), 16u);

  in.debug = false;  // a stored error is never shown outside debug mode
  auto normal = lines(dashboardFrame(in));
  ASSERT_EQ(normal.size(), 14u);
  EXPECT_EQ(normal[12], "");
  EXPECT_EQ(normal[13], "q / esc / ctrl+c to stop");

  in.debug = true;  // nor when there is none to show
  in.snap.lastErr = "";
  EXPECT_EQ(lines(dashboardFrame(in)).size(), 14u);
}

TEST(DashboardView, With256ColoursLabelsAreFollowedByOneSpaceAndTheBoxNarrows) {
  std::string frame = dashboardFrame(reconnectingFrame(colorProfile::ansi256));
  auto l = lines(frame);
  ASSERT_EQ(l.size(), 16u);
  EXPECT_EQ(l[0], "\x1b[1;38;5;39mpelorin\x1b[0m");
  EXPECT_EQ(l[1], std::string(72, ' '));  // W is 70, the forwarding line being 66 wide
  for (std::size_t i = 2; i < 12; ++i) EXPECT_EQ(term::displayWidth(l[i]), 72u) << i;
  EXPECT_NE(l[4].find("\x1b[38;5;245mSession Status\x1b[0m \x1b[1;38;5;214mreconnecting\x1b[0m"),
            std::string::npos);
  EXPECT_NE(l[5].find("\x1b[38;5;245mForwarding\x1b[0m \x1b[4;38;5;39mhttps://k3f9a01c."
                      "<base domain>\x1b[0m -> http://127.0.0.1:3000  \x1b[38;5;240m│"),
            std::string::npos);
  EXPECT_NE(l[6].find("\x1b[38;5;245mUptime\x1b[0m 2h3m0s"), std::string::npos);
  EXPECT_EQ(
      l[2], "\x1b[38;5;240m╭" + [] {
        std::string s;
        for (int i = 0; i < 70; ++i) s += "─";
        return s;
      }() + "╮\x1b[0m");
  EXPECT_EQ(l[13], "\x1b[38;5;196mLast error: unexpected EOF\x1b[0m");
  EXPECT_EQ(l[15], "\x1b[38;5;245mq / esc / ctrl+c to stop\x1b[0m");
}

TEST(DashboardView, With16ColoursTheStyledUptimeLabelGetsOneSpaceOfPadding) {
  auto l = lines(dashboardFrame(reconnectingFrame(colorProfile::ansi16)));
  EXPECT_NE(l[6].find("\x1b[90mUptime\x1b[0m  2h3m0s"), std::string::npos) << l[6];
  EXPECT_NE(l[4].find("\x1b[90mSession Status\x1b[0m \x1b[1;93mreconnecting"), std::string::npos)
      << l[4];
}

TEST(DashboardView, StatusColours) {
  struct {
    const char* status;
    const char* sgr;
  } cases[] = {{"online", "1;38;5;42"},        {"connecting", "1;38;5;214"},
               {"reconnecting", "1;38;5;214"}, {"starting", "1;38;5;196"},
               {"Online", "1;38;5;196"},       {"", "1;38;5;196"}};
  for (auto c : cases) {
    frameInputs in = reconnectingFrame(colorProfile::ansi256);
    in.snap.status = c.status;
    std::string want = std::string("\x1b[") + c.sgr + "m" + c.status + "\x1b[0m";
    EXPECT_NE(lines(dashboardFrame(in))[4].find(want), std::string::npos) << c.status;
  }
}

TEST(DashboardView, CountersRightAfterStartAndWideCounts) {
  frameInputs in;
  in.snap.status = "starting";
  in.publicURL = "https://a.b";
  in.localURL = "http://127.0.0.1:1";
  auto l = lines(dashboardFrame(in));
  std::string counters = "  ttl 0        opn 0        err 0        p50 0ms      p90 0ms    ";
  ASSERT_EQ(counters.size(), 65u);
  EXPECT_EQ(l[9], "│  " + counters + "  │");
  EXPECT_EQ(l[6], "│  Uptime           0s" + std::string(counters.size() + 4 - 21, ' ') + "│");

  in.snap.total = 123456789;
  in.snap.open = -2;
  l = lines(dashboardFrame(in));
  EXPECT_NE(l[9].find("ttl 123456789  opn -2     "), std::string::npos) << l[9];
  EXPECT_EQ(term::displayWidth(l[9]), 2 + 4 + 67u);  // the box widened by two cells
}

TEST(DashboardView, LongPublicUrlWidensTheBox) {
  frameInputs in = reconnectingFrame(colorProfile::none);
  std::string url = "https://" + std::string(100, 'a') + ".example";
  in.publicURL = url;
  auto l = lines(dashboardFrame(in));
  std::size_t w = 17 + url.size() + 4 + 21 + 4;
  EXPECT_EQ(l[1].size(), w + 2);
  for (std::size_t i = 2; i < 12; ++i) EXPECT_EQ(term::displayWidth(l[i]), w + 2) << i;
}

TEST(DashboardView, APasswordInTheLocalURLIsNeverShown) {
  frameInputs in = reconnectingFrame(colorProfile::none);
  in.localURL = "http://user:pa55word@127.0.0.1:3000/app";
  const std::string frame = dashboardFrame(in);
  EXPECT_EQ(frame.find("pa55word"), std::string::npos);
  EXPECT_NE(frame.find("https://k3f9a01c.<base domain> -> http://user:***@127.0.0.1:3000/app  │"),
            std::string::npos)
      << frame;
}

TEST(DashboardView, ShortDuration) {
  struct {
    duration d;
    const char* text;
  } cases[] = {
      {0ns, "0ms"},          {400us, "0ms"},      {1500us, "1ms"},  {38900us, "38ms"},
      {999900us, "999ms"},   {1s, "1s"},          {1234ms, "1.2s"}, {10050ms, "10s"},
      {59990ms, "59.9s"},    {61550ms, "1m1.5s"}, {90s, "1m30s"},   {1h + 500ms, "1h0m0.5s"},
      {2h + 3min, "2h3m0s"}, {-5ms, "-5ms"},      {-2s, "-2000ms"},
  };
  for (auto c : cases) EXPECT_EQ(shortDuration(c.d), c.text) << c.d.count();
}

TEST(DashboardView, UptimeIsWholeSeconds) {
  struct {
    duration d;
    const char* text;
  } cases[] = {
      {700ms, "0s"},
      {45900ms, "45s"},
      {65s, "1m5s"},
      {10min, "10m0s"},
      {3h + 25min + 7900ms, "3h25m7s"},
      {100h, "100h0m0s"},
  };
  for (auto c : cases) {
    frameInputs in;
    in.uptime = c.d;
    std::string want = std::string("Uptime           ") + c.text + " ";
    EXPECT_NE(lines(dashboardFrame(in))[6].find(want), std::string::npos) << c.text;
  }
}

}  // namespace
