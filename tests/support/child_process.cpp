/*
 * Starts a program and gathers its standard output and error in memory while it runs. The
 * constructor forks and gives the read ends of two pipes to a thread running pump, which fills
 * out_ and err_ under mu_ and signals changed_. The text waits and out() and err() take the same
 * mutex, so they work at any point of the child's life. status_ and reader_ are used outside that
 * mutex, so wait belongs to one thread at a time.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

extern char** environ;

namespace testing_support {

namespace {

// A loopback port that nothing listens on: every proxied request fails at once, locally.
constexpr const char* refusingProxy = "http://127.0.0.1:9";

bool removedByDefault(std::string_view name) {
  static constexpr std::string_view proxyNames[] = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                                                    "https_proxy", "ALL_PROXY",  "all_proxy",
                                                    "NO_PROXY",    "no_proxy",   "NO_COLOR"};
  if (name.starts_with("PELORIN_")) return true;
  for (auto p : proxyNames)
    if (name == p) return true;
  return false;
}

// Later steps win over earlier ones: inherited variables, then the refusing proxy, then opts.env.
// A test can thus set HTTP_PROXY itself, or remove it with nullopt, without inheriting everything.
std::vector<std::string> buildEnvironment(const childProcess::options& opts) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(entry.substr(0, eq));
    if (!opts.inheritProxyAndSettings && removedByDefault(name)) continue;
    // Split at the first '=', so "A=b=c" becomes A with the value "b=c".
    env[name] = std::string(entry.substr(eq + 1));
  }
  if (!opts.inheritProxyAndSettings) {
    // An inherited NO_PROXY was dropped above, so it cannot exempt a host from this proxy.
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"})
      env[name] = refusingProxy;
  }
  for (const auto& [name, value] : opts.env) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

childProcess::childProcess(std::vector<std::string> argv, options opts) {
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // Everything that allocates happens before the fork: another thread may hold the allocator's
  // lock at that moment, and in the child nobody would ever release it.
  std::vector<std::string> envStrings = buildEnvironment(opts);
  std::vector<char*> envp, args;
  // These pointers lead into envStrings and argv, which must stay unchanged until execve. Both
  // arrays end in a null pointer, as execve requires.
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  long maxFd = sysconf(_SC_OPEN_MAX);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, 0);
    // dup2 leaves close-on-exec off on the copies, so 1 and 2 survive execve.
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    // Nothing else of the test goes along: tests run side by side on threads of one process,
    // and a copy of another test's socket (Asio's are not close-on-exec) would keep its
    // connection open after that test closed it, for as long as this child lives.
    if (close_range(3, ~0U, 0) != 0) {
      for (long fd = 3; fd < maxFd; ++fd) close(static_cast<int>(fd));
    }
    setsid();  // no controlling terminal: the program must not reach the test's terminal
    // execve does not search PATH, so argv[0] must be a path to the program.
    execve(args[0], args.data(), envp.data());
    // A failed execve shows up as exit status 127, as in a shell. _exit skips the exit handlers
    // and stdio buffers inherited from the test.
    _exit(127);
  }
  // While the parent held a write end, its pipe would never reach end-of-file and pump would not
  // return.
  close(outPipe[1]);
  close(errPipe[1]);
  reader_ = std::thread([this, o = outPipe[0], e = errPipe[0]] { pump(o, e); });
}

childProcess::~childProcess() {
  // Once status_ is set the child is reaped and its pid may belong to another process, so no
  // signal is sent then.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    wait(5s);
  }
  if (reader_.joinable()) reader_.join();
}

void childProcess::pump(int outFd, int errFd) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // POLLHUP counts too: a pipe whose writers are gone may report it without POLLIN, and the
      // read then returns 0.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll skips negative descriptors, so the other pipe can be served alone.
        fds[i].fd = -1;
        --open;
        continue;
      }
      std::lock_guard lock(mu_);
      (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  // Releases waiters whose needle can no longer arrive.
  closed_ = true;
  changed_.notify_all();
}

// Checks before looking at the clock, so a zero timeout is a single non-blocking check. Later
// calls return the stored status.
std::optional<int> childProcess::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int raw = 0;
    pid_t r = waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      // A child ended by SIGKILL (9) gives 128 + 9 = 137.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      if (reader_.joinable()) reader_.join();
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

bool childProcess::waitFor(const std::string& which, std::string_view needle,
                           std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  const std::string& text = which == "out" ? out_ : err_;
  // The whole text is searched, so a needle written before the call counts. The wait also ends on
  // closed_, hence the second search to tell found from finished.
  return changed_.wait_for(lock, timeout, [&] {
    return text.find(needle) != std::string::npos || closed_;
  }) && text.find(needle) != std::string::npos;
}

bool childProcess::waitForOut(std::string_view needle, std::chrono::milliseconds timeout) {
  return waitFor("out", needle, timeout);
}

bool childProcess::waitForErr(std::string_view needle, std::chrono::milliseconds timeout) {
  return waitFor("err", needle, timeout);
}

std::string childProcess::out() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string childProcess::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

void childProcess::signal(int sig) {
  ::kill(pid_, sig);
}

std::string pelorinBinary() {
  return PELORIN_BINARY;
}

finishedRun runPelorin(std::vector<std::string> args, childProcess::options opts,
                       std::chrono::milliseconds timeout) {
  args.insert(args.begin(), pelorinBinary());
  childProcess child(std::move(args), std::move(opts));
  finishedRun result;
  result.status = child.wait(timeout);
  // result.status stays empty after a timeout, even though the second wait reaps the child; that
  // is how callers tell a timeout from an exit.
  if (!result.status) {
    child.signal(SIGKILL);
    child.wait(5s);
  }
  result.out = child.out();
  result.err = child.err();
  return result;
}

}  // namespace testing_support
