#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/tmux_session.h"

namespace testing_support {

// The real pelorin binary with its dashboard in a tmux pane of a fixed size. The pane first
// shows a marker line (the "previous screen"), records the terminal modes, runs pelorin,
// then prints "EXIT:<status>" and records the modes again.
//
// For a test against a tunnel server, pass its URL in the arguments, e.g.
//   dashboardSession d({"-subdomain", "x", "-server", server.url(), "-token", "t", "3000"});
//   d.waitForText("online", 10s);
class dashboardSession {
 public:
  struct options {
    int width = 100, height = 30;
    // Redirect pelorin's standard input from this file ("" keeps the terminal).
    std::string stdinFile;
    // Redirect pelorin's standard output and error to this file ("" keeps the terminal).
    std::string outputFile;
    // Extra environment for pelorin, as NAME=value.
    std::vector<std::string> env;
    // Capture pelorin's standard error in this file ("" leaves it on the pane).
    std::string stderrFile;
    // Append every byte drawn on the pane to this file, from pelorin's very first frame
    // ("" records nothing).
    std::string outputLog;
  };
  dashboardSession(const std::vector<std::string>& args, options opts);
  explicit dashboardSession(const std::vector<std::string>& args)
      : dashboardSession(args, options{}) {}
  ~dashboardSession();

  // The first line of the pane before pelorin started.
  static constexpr const char* marker = "BEFORE-PELORIN";

  tmuxSession& tmux() { return *tmux_; }
  std::string screenText();
  bool waitForText(const std::string& text, std::chrono::milliseconds timeout);
  // The dashboard is drawn (title, status line and key hint on the screen).
  bool waitForDashboard(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The exit status once pelorin has ended, nullopt on timeout.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The uptime text on the screen, "" when not shown.
  std::string uptime();
  // Waits until the uptime on the screen has changed twice (about two ticks of the clock).
  bool stillRunningAfterTwoSeconds();
  int pid();
  // After the exit: the marker and the exit line are where they were, nothing of the
  // dashboard is left, the main screen is shown with its cursor and the modes are back.
  ::testing::AssertionResult previousScreenRestored();

 private:
  std::string dir_;
  std::unique_ptr<tmuxSession> tmux_;
};

// "ws://127.0.0.1:<port>" where nothing listens.
std::string refusingServerURL();

}  // namespace testing_support
