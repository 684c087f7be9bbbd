/*
 * Runs programs in a real terminal by starting the tmux command once for each operation and
 * reading what it prints. The constructor starts a server on a socket of its own with the session
 * "t", which the other methods name as their target. The screen is only ever polled, so a test
 * sends input and then waits for a condition on the rows.
 */
#include "support/tmux_session.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/child_process.h"

namespace testing_support {

using namespace std::chrono_literals;

std::string tmuxBinary() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty PATH entry would give "/tmux", so it is skipped below.
    std::string candidate = dir + "/tmux";
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

namespace {
// Tells sessions of one test process apart; the process id in the socket name tells processes
// apart.
std::atomic<int> sessionCount{0};
}

// The server starts from a child process with the test environment (PELORIN_* removed,
// proxies pointing at a refusing loopback port), so every pane program inherits it.
std::string tmuxSession::tmux(std::vector<std::string> args) {
  // Reading /dev/null as configuration keeps the user's own tmux settings out of the tests.
  args.insert(args.begin(), {tmuxBinary(), "-L", socket_, "-f", "/dev/null"});
  childProcess::options opts;
  opts.env["TMUX"] = std::nullopt;
  childProcess p(args, opts);
  if (!p.wait(10s)) throw std::runtime_error("tmux did not answer");
  return p.out();
}

tmuxSession::tmuxSession(int width, int height, const std::string& shellCommand)
    : socket_("pelorin-test-" + std::to_string(getpid()) + "-" + std::to_string(sessionCount++)) {
  tmux({"new-session", "-d", "-s", "t", "-x", std::to_string(width), "-y", std::to_string(height),
        shellCommand});
  // Asked while the server is up, since the destructor needs the path after killing it.
  socketPath_ = paneFormat("#{socket_path}");
}

tmuxSession::~tmuxSession() {
  // tmux() throws on a timeout, and an exception leaving a destructor would end the test program.
  try {
    tmux({"kill-server"});
  } catch (...) {
  }
  if (!socketPath_.empty()) unlink(socketPath_.c_str());  // tmux leaves the socket file
}

std::vector<std::string> tmuxSession::screen() {
  std::string text = tmux({"capture-pane", "-p", "-t", "t"});
  std::vector<std::string> rows;
  std::stringstream in(text);
  for (std::string row; std::getline(in, row);) {
    // For a row of blanks the search gives npos, and npos + 1 is 0, so the whole row is erased.
    row.erase(row.find_last_not_of(' ') + 1);
    rows.push_back(row);
  }
  return rows;
}

void tmuxSession::sendKeys(const std::vector<std::string>& keys) {
  std::vector<std::string> args{"send-keys", "-t", "t"};
  args.insert(args.end(), keys.begin(), keys.end());
  tmux(args);
}

void tmuxSession::paste(const std::string& text) {
  tmux({"set-buffer", "-b", "p", text});
  // With -p tmux adds the bracketed paste codes only if the program has turned that mode on.
  tmux({"paste-buffer", "-p", "-b", "p", "-t", "t"});
}

void tmuxSession::resize(int width, int height) {
  tmux({"resize-window", "-t", "t", "-x", std::to_string(width), "-y", std::to_string(height)});
}

void tmuxSession::pipePane(const std::string& shellCommand) {
  tmux({"pipe-pane", "-t", "t", shellCommand});
}

std::string tmuxSession::paneFormat(const std::string& format) {
  std::string out = tmux({"display-message", "-p", "-t", "t", format});
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

bool tmuxSession::waitForScreen(const std::function<bool(const std::vector<std::string>&)>& pred,
                                std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The screen is tested before the clock, so even a zero timeout gets one look.
    if (pred(screen())) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(25ms);  // a pane has no change notification to wait on
  }
}

}  // namespace testing_support
