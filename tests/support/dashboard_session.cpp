/*
 * Runs pelorin in a tmux pane through a generated shell script and judges it by what the screen
 * shows. The script prints a marker, saves the terminal modes, runs the command, prints its exit
 * status and saves the modes again; these files and the pid lie in dir_. The waiting methods look
 * for text on the screen through tmux_. previousScreenRestored expects the exit line to be there
 * already, so it belongs after waitForExit.
 */
#include "support/dashboard_session.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/child_process.h"

namespace testing_support {

namespace {

// Inside single quotes the shell leaves everything but the quote itself alone, so it's becomes
// 'it'\''s'.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A file that does not exist reads as "", which callers take as not written yet.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::string refusingServerURL() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in a is 0, so bind picks a free one and getsockname reads it back.
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("no loopback port");
  }
  close(fd);  // bound but never listened on, and now closed: connections are refused
  return "ws://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

dashboardSession::dashboardSession(const std::vector<std::string>& args, options opts) {
  char tmpl[] = "/tmp/pelorin-dash-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;

  std::string command = "env";
  auto word = [&](const std::string& w) {
    command += ' ';
    command += shellQuote(w);
  };
  // These come before sh, so env takes NAME=value words as settings for the command.
  for (const auto& e : opts.env) word(e);
  // The inner shell records its pid, then becomes pelorin.
  command += " sh -c 'echo $$ > \"$0\"; exec \"$@\"'";
  // The first word after the -c script becomes its $0, the pid file; the rest become "$@", the
  // program and its arguments.
  word(dir_ + "/pid");
  word(pelorinBinary());
  for (const auto& a : args) word(a);
  if (!opts.stdinFile.empty()) {
    command += " <";
    word(opts.stdinFile);
  }
  if (!opts.outputFile.empty()) {
    command += " >";
    word(opts.outputFile);
    command += " 2>&1";
  }
  // The shell applies redirections from left to right, so stderrFile wins over the 2>&1 of
  // outputFile when both are given.
  if (!opts.stderrFile.empty()) {
    command += " 2>";
    word(opts.stderrFile);
  }
  // With a log, pelorin starts only once the pane is piped into it.
  std::string go = dir_ + "/go";
  // Gives up after 200 rounds of 0.05 s, about 10 s, and starts pelorin anyway.
  std::string waitForLog = opts.outputLog.empty()
                               ? ""
                               : "i=0; while [ ! -e " + shellQuote(go) +
                                     " ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n";

  // The exit line directly follows the command, so $? is still its status. The final sleep keeps
  // the pane open for reading the screen.
  std::ofstream script(dir_ + "/run.sh");
  script << "printf '%s\\n' " << marker << "\n"
         << "stty -g > " << shellQuote(dir_ + "/before") << "\n"
         << waitForLog << command << "\n"
         << "echo \"EXIT:$?\"\n"
         << "stty -g > " << shellQuote(dir_ + "/after") << "\n"
         << "exec sleep 600\n";
  // Closing flushes the script to disk before the pane's shell opens it.
  script.close();
  tmux_ =
      std::make_unique<tmuxSession>(opts.width, opts.height, "sh " + shellQuote(dir_ + "/run.sh"));
  if (!opts.outputLog.empty()) {
    tmux_->pipePane("cat >> " + shellQuote(opts.outputLog));
    std::ofstream{go};
  }
}

dashboardSession::~dashboardSession() {
  tmux_.reset();  // kills the server, and with it pelorin if it still runs
  // With an error code, remove_all reports a file system error there instead of throwing out of
  // the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string dashboardSession::screenText() {
  std::string text;
  for (const auto& row : tmux_->screen()) text += row + "\n";
  return text;
}

// Rows are searched one by one, so text wrapped across two rows is not found.
bool dashboardSession::waitForText(const std::string& text, std::chrono::milliseconds timeout) {
  return tmux_->waitForScreen(
      [&](const std::vector<std::string>& rows) {
        for (const auto& r : rows)
          if (r.find(text) != std::string::npos) return true;
        return false;
      },
      timeout);
}

// All three texts must be on the screen at once, so a half-drawn dashboard does not count.
bool dashboardSession::waitForDashboard(std::chrono::milliseconds timeout) {
  return tmux_->waitForScreen(
      [](const std::vector<std::string>& rows) {
        std::string all;
        for (const auto& r : rows) all += r + "\n";
        return all.find("Session Status") != std::string::npos &&
               all.find("connecting") != std::string::npos &&
               all.find("q / esc / ctrl+c to stop") != std::string::npos;
      },
      timeout);
}

// "EXIT:130" at the start of a row gives 130; without such a row before the timeout the result is
// nullopt.
std::optional<int> dashboardSession::waitForExit(std::chrono::milliseconds timeout) {
  std::optional<int> status;
  tmux_->waitForScreen(
      [&](const std::vector<std::string>& rows) {
        for (const auto& r : rows) {
          if (r.starts_with("EXIT:")) {
            status = std::atoi(r.c_str() + 5);
            return true;
          }
        }
        return false;
      },
      timeout);
  return status;
}

std::string dashboardSession::uptime() {
  for (const auto& r : tmux_->screen()) {
    auto at = r.find("Uptime");
    if (at == std::string::npos) continue;
    // Skips the six letters of "Uptime" and takes the next word, so "Uptime  12s" gives "12s".
    std::stringstream s(r.substr(at + 6));
    std::string value;
    s >> value;
    return value;
  }
  return "";
}

// Wants the uptime to change twice, within 5 s each time, which shows that the dashboard is still
// being redrawn. A vanished uptime is not a change.
bool dashboardSession::stillRunningAfterTwoSeconds() {
  for (int i = 0; i < 2; ++i) {
    std::string before = uptime();
    if (before.empty()) return false;
    if (!tmux_->waitForScreen(
            [&](const std::vector<std::string>&) {
              std::string now = uptime();
              return !now.empty() && now != before;
            },
            std::chrono::seconds(5))) {
      return false;
    }
  }
  return screenText().find("EXIT:") == std::string::npos;
}

int dashboardSession::pid() {
  std::string text;
  // The pid file is written just before pelorin starts; the dashboard appearing implies it.
  text = readFile(dir_ + "/pid");
  // Gives 0 while the pid file is absent or empty.
  return std::atoi(text.c_str());
}

::testing::AssertionResult dashboardSession::previousScreenRestored() {
  // The exit line must directly follow the marker: anything pelorin left on the normal screen
  // would push it down.
  auto rows = tmux_->screen();
  if (rows.size() < 2 || rows[0] != marker || !rows[1].starts_with("EXIT:")) {
    return ::testing::AssertionFailure() << "screen after the exit:\n" << screenText();
  }
  for (std::size_t i = 2; i < rows.size(); ++i) {
    if (!rows[i].empty()) {
      return ::testing::AssertionFailure() << "dashboard left on screen:\n" << screenText();
    }
  }
  if (tmux_->paneFormat("#{alternate_on}") != "0") {
    return ::testing::AssertionFailure() << "still on the alternate screen";
  }
  if (tmux_->paneFormat("#{cursor_flag}") != "1") {
    return ::testing::AssertionFailure() << "cursor still hidden";
  }
  // The "after" file is written right after the exit line appeared.
  tmux_->waitForScreen([&](const auto&) { return !readFile(dir_ + "/after").empty(); },
                       std::chrono::seconds(5));
  std::string before = readFile(dir_ + "/before"), after = readFile(dir_ + "/after");
  // An empty "before" fails outright, since two failed stty calls would otherwise compare equal.
  if (before.empty() || before != after) {
    return ::testing::AssertionFailure() << "terminal modes changed: " << before << " -> " << after;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace testing_support
