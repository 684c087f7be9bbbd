// CPU cost of an idle dashboard: runs the real binary in a tmux pane for 30 seconds and
// reads its CPU time from /proc. Usage: dashboard_idle_cpu [pelorin binary] [seconds]

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

// utime + stime of a process, in clock ticks.
long cpuTicks(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in field 2 stands in parentheses and may itself hold spaces or ')', so the
  // split begins after the last ')'. Empty text, as when the process is gone, gives -1.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  // Skipping ") " makes the first token field 3, which is why i starts at 3 and reaches utime at
  // 14 and stime at 15.
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14) utime = std::stol(f);
    if (i == 15) {
      stime = std::stol(f);
      break;
    }
  }
  return utime + stime;
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary = argc > 1 ? argv[1] : "build/bench/pelorin";
  int seconds = argc > 2 ? std::atoi(argv[2]) : 30;
  std::string socket = "pelorin-bench-" + std::to_string(getpid());
  std::string pidFile = "/tmp/" + socket + ".pid";
  std::string tmux = "env -u TMUX tmux -L " + socket + " -f /dev/null ";
  std::string pane = "sh -c 'echo \\$\\$ > " + pidFile + "; exec " + binary +
                     " -subdomain x -server ws://127.0.0.1:9 -token t 3000'";
  std::string start = tmux + "new-session -d -x 100 -y 30 \"" + pane + "\"";
  if (std::system(start.c_str()) != 0) {
    std::fprintf(stderr, "cannot start tmux\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // start-up is not what we measure
  int pid = 0;
  std::ifstream(pidFile) >> pid;
  long before = cpuTicks(pid);
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  long after = cpuTicks(pid);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::string socketPath;
  if (FILE* f = popen((tmux + "display-message -p '#{socket_path}'").c_str(), "r")) {
    char line[4096];
    if (std::fgets(line, sizeof line, f)) socketPath = line;
    pclose(f);
  }
  // The server may already be gone with its last session: nothing to do if this fails.
  (void)!std::system((tmux + "kill-server").c_str());
  while (!socketPath.empty() && socketPath.back() == '\n') socketPath.pop_back();
  if (!socketPath.empty()) std::remove(socketPath.c_str());
  std::remove(pidFile.c_str());
  if (pid <= 0 || before < 0 || after < 0) {
    std::fprintf(stderr, "could not read the process's CPU time\n");
    return 1;
  }
  double cpu = double(after - before) / double(sysconf(_SC_CLK_TCK));
  std::printf("idle dashboard: %.3f s CPU in %.1f s = %.3f%% of one core\n", cpu, wall,
              100.0 * cpu / wall);
  return 0;
}
