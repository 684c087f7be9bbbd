// pelorin: publishes a local web app under a public HTTPS address through a tunnel server.

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "net/url/url.h"
#include "pelorin/config.h"
#include "pelorin/dashboard.h"
#include "pelorin/session.h"
#include "pelorin/stats.h"
#include "pelorin/subdomain.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

constexpr const char* noTerminalMessage =
    "pelorin: no terminal for the dashboard (use -plain to print only the public URL)\n";

std::string getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// In plain mode with -debug, a session's failure as the dashboard's debug line shows it, on
// standard error, so that a journal or a terminal can tell a failure from success. The text
// comes partly from the server: control characters become spaces, to keep it one line that
// cannot steer a terminal.
void reportFailure(const std::string& text) {
  std::string line = "Last error: " + text;
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// One session after another, three seconds apart, for ever.
[[noreturn]] void supervise(const settings& s, const net::url& local, tunnelStats& stats) {
  const bool reportFailures = s.plain && s.debug;
  for (;;) {
    stats.setStatus("connecting", "");
    Error err = run(s.server, s.token, s.subdomain, local, stats);
    stats.setStatus("reconnecting", err.text);
    if (reportFailures) reportFailure(err.text);
    std::this_thread::sleep_for(std::chrono::seconds(3));
  }
}

#if defined(__SANITIZE_ADDRESS__)
// Sanitizer builds end through here, so that LeakSanitizer checks the real program end to
// end: on SIGINT or SIGTERM it checks for leaks (a leak ends the process with its report and
// status), then the signal ends the process as it would have anyway.
void checkLeaksOnSignals() {
  static sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGTERM);
  // Blocked before any other thread starts, so that every thread inherits the mask.
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  std::thread([] {
    int sig = 0;
    sigwait(&ending, &sig);
    std::fflush(nullptr);
    __lsan_do_leak_check();
    std::signal(sig, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
    std::raise(sig);
  }).detach();
}
#else
void checkLeaksOnSignals() {}
#endif

// Ends the process at once, other threads and all (see checkLeaksOnSignals).
[[noreturn]] void endProcess(int status) {
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();
#endif
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that goes away must fail a write, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = parseCommandLine(args, getEnv, std::cerr);
  if (auto* status = std::get_if<int>(&parsed)) return *status;
  auto& cl = std::get<commandLine>(parsed);
  settings& s = cl.values;

  std::string target = localTarget(cl);
  if (target.empty()) {
    std::cerr << cl.usage << std::flush;
    return 2;
  }
  if (s.server.empty() || s.token.empty()) {
    std::cerr << "missing server or token\n";
    return 1;
  }
  if (s.subdomain.empty()) s.subdomain = deterministicSubdomain(s.secret);

  auto local = net::parseURL(target);
  if (!local || local->scheme.empty() || local->host.empty()) {
    std::cerr << badLocalTarget(target) << "\n";
    return 1;
  }

  // The record lives for the whole process: the dashboard thread may still read it while
  // the process exits.
  static tunnelStats stats;
  stats.publicURL = publicURL(s);
  stats.localURL = local->string();
  stats.server = s.server;
  stats.startedAt = std::chrono::steady_clock::now();

  if (s.plain) {
    // (The dashboard handles these signals itself and ends through endProcess.)
    checkLeaksOnSignals();
    std::cout << stats.publicURL << '\n' << std::flush;
  } else {
    std::thread([debug = s.debug] {
      // Without a terminal (a pipe, a file, a service) the dashboard shows nothing; ending
      // quietly with status 0 would look like success, so say what to use instead.
      bool shown = runDashboard(stats, debug).has_value();
      if (!shown) std::fputs(noTerminalMessage, stderr);
      endProcess(shown ? 0 : 1);
    }).detach();
  }
  supervise(s, *local, stats);
}
