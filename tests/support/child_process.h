#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testing_support {

using namespace std::chrono_literals;

// A program started for a test, with its standard output and error captured. Killed and
// reaped when the object goes, so no test leaves a process behind.
class childProcess {
 public:
  struct options {
    // Added to (or replacing) the environment. A value of std::nullopt removes the variable.
    std::map<std::string, std::optional<std::string>> env;
    // Keep the test's own PELORIN_* and proxy variables (normally removed, and every proxy
    // variable pointed at a loopback port that refuses, so nothing leaves the machine).
    bool inheritProxyAndSettings = false;
  };

  childProcess(std::vector<std::string> argv, options opts);
  explicit childProcess(std::vector<std::string> argv) : childProcess(std::move(argv), options{}) {}
  ~childProcess();
  childProcess(const childProcess&) = delete;
  childProcess& operator=(const childProcess&) = delete;

  int pid() const { return pid_; }

  // The exit status (128 + signal number when killed by a signal), or nullopt if the process
  // is still running after the timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout);

  // Waits until standard output (or error) contains needle; false on timeout or exit.
  bool waitForOut(std::string_view needle, std::chrono::milliseconds timeout);
  bool waitForErr(std::string_view needle, std::chrono::milliseconds timeout);

  std::string out() const;
  std::string err() const;

  void signal(int sig);

 private:
  bool waitFor(const std::string& which, std::string_view needle,
               std::chrono::milliseconds timeout);
  void pump(int outFd, int errFd);

  int pid_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string out_, err_;
  bool closed_ = false;
};

// The built pelorin binary.
std::string pelorinBinary();

// Runs pelorin to its end (bounded by timeout, then killed) and returns the child.
struct finishedRun {
  std::optional<int> status;
  std::string out, err;
};
finishedRun runPelorin(std::vector<std::string> args, childProcess::options opts = {},
                       std::chrono::milliseconds timeout = 10s);

}  // namespace testing_support
