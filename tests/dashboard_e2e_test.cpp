// The real program's dashboard in a real terminal (a tmux pane of a fixed size).

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "support/child_process.h"
#include "support/dashboard_session.h"
#include "support/tmux_session.h"

namespace {

using namespace std::chrono_literals;
using testing_support::dashboardSession;

std::vector<std::string> connectingArgs() {
  return {"-subdomain", "x", "-server", testing_support::refusingServerURL(),
          "-token",     "t", "3000"};
}

class DashboardE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing_support::tmuxBinary().empty()) GTEST_SKIP() << "tmux is not installed";
  }
};

TEST_F(DashboardE2E, QuitKeysEndWithStatusZeroAndRestoreTheScreen) {
  for (const char* key : {"q", "Escape", "C-c"}) {
    SCOPED_TRACE(key);
    dashboardSession d(connectingArgs());
    ASSERT_TRUE(d.waitForDashboard()) << d.screenText();
    auto rows = d.tmux().screen();
    EXPECT_EQ(rows[0], "pelorin");  // the whole frame fits: nothing cut, nothing dropped
    EXPECT_TRUE(rows[2].ends_with("╮")) << rows[2];
    d.tmux().sendKeys({key});
    EXPECT_EQ(d.waitForExit(), 0) << d.screenText();
    EXPECT_TRUE(d.previousScreenRestored());
  }
}

TEST_F(DashboardE2E, ShiftedAltAndPastedQDoNotQuit) {
  dashboardSession d(connectingArgs());
  ASSERT_TRUE(d.waitForDashboard()) << d.screenText();
  d.tmux().sendKeys({"Q", "M-q", "x"});
  d.tmux().paste("q");  // bracketed: one "[q]" key
  EXPECT_TRUE(d.stillRunningAfterTwoSeconds()) << d.screenText();
  d.tmux().sendKeys({"q"});
  EXPECT_EQ(d.waitForExit(), 0) << d.screenText();
  EXPECT_TRUE(d.previousScreenRestored());
}

TEST_F(DashboardE2E, ResizeRedrawsForTheNewSize) {
  dashboardSession d(connectingArgs());
  ASSERT_TRUE(d.waitForDashboard()) << d.screenText();
  d.tmux().resize(40, 8);
  // Cut at 40 cells, the top six of the fourteen lines dropped: the title, the status and
  // forwarding lines are gone, the key hint is on the last row.
  ASSERT_TRUE(d.tmux().waitForScreen(
      [](const std::vector<std::string>& rows) {
        return rows.size() == 8 && rows[7] == "q / esc / ctrl+c to stop";
      },
      10s))
      << d.screenText();
  auto rows = d.tmux().screen();
  EXPECT_TRUE(rows[0].starts_with("│  Uptime")) << rows[0];
  EXPECT_TRUE(rows[2].starts_with("│  Connections")) << rows[2];
  EXPECT_EQ(rows[3], "│    ttl 0        opn 0        err 0");  // 40 cells, spaces trimmed
  EXPECT_TRUE(rows[5].starts_with("╰───")) << rows[5];
  EXPECT_FALSE(rows[5].ends_with("╯")) << rows[5];

  d.tmux().resize(100, 30);
  ASSERT_TRUE(d.tmux().waitForScreen(
      [](const std::vector<std::string>& rows) {
        return rows.size() == 30 && rows[0] == "pelorin" && rows[2].ends_with("╮");
      },
      10s))
      << d.screenText();
  d.tmux().sendKeys({"q"});
  EXPECT_EQ(d.waitForExit(), 0) << d.screenText();
  EXPECT_TRUE(d.previousScreenRestored());
}

TEST_F(DashboardE2E, KeysComeFromTheTerminalWhenStandardInputIsAFile) {
  // Were the keys read from standard input, this "q" would end the program at once.
  std::string file =
      std::filesystem::temp_directory_path() / ("pelorin-stdin-" + std::to_string(getpid()));
  std::ofstream(file) << "q\n";
  dashboardSession::options opts;
  opts.stdinFile = file;
  dashboardSession d(connectingArgs(), opts);
  ASSERT_TRUE(d.waitForDashboard()) << d.screenText();
  EXPECT_TRUE(d.stillRunningAfterTwoSeconds()) << d.screenText();
  d.tmux().sendKeys({"q"});
  EXPECT_EQ(d.waitForExit(), 0) << d.screenText();
  EXPECT_TRUE(d.previousScreenRestored());
  std::filesystem::remove(file);
}

TEST_F(DashboardE2E, SignalsEndWithStatusZeroAndRestoreTheScreen) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    dashboardSession d(connectingArgs());
    ASSERT_TRUE(d.waitForDashboard()) << d.screenText();
    ASSERT_GT(d.pid(), 0);
    ASSERT_EQ(::kill(d.pid(), sig), 0);
    EXPECT_EQ(d.waitForExit(), 0) << d.screenText();
    EXPECT_TRUE(d.previousScreenRestored());
  }
}

constexpr const char* noTerminal =
    "pelorin: no terminal for the dashboard (use -plain to print only the public URL)\n";

TEST(DashboardWithoutTerminal, SaysSoNamesPlainAndFails) {
  // The child has no controlling terminal, reads /dev/null and writes to pipes, as under a
  // service manager or in a container: /dev/tty cannot be opened.
  auto run = testing_support::runPelorin(connectingArgs(), {}, 10s);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, noTerminal);
}

TEST_F(DashboardE2E, OutputToAFileFromATerminalSaysSoAndLeavesTheTerminalAlone) {
  // pelorin ... 3000 > log 2>&1, typed at a terminal: keys could be read, but there is
  // nowhere to draw.
  std::string log =
      std::filesystem::temp_directory_path() / ("pelorin-log-" + std::to_string(getpid()));
  dashboardSession::options opts;
  opts.outputFile = log;
  dashboardSession d(connectingArgs(), opts);
  EXPECT_EQ(d.waitForExit(), 1) << d.screenText();
  EXPECT_TRUE(d.previousScreenRestored());
  std::ifstream in(log);
  std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, noTerminal);
  std::filesystem::remove(log);
}

}  // namespace
