#pragma once

#include <optional>
#include <string>

namespace testing_support {

// What a running process holds, read from /proc: open file descriptors, threads and
// resident memory. Read from the outside, so it holds whatever the program does inside.
struct processUse {
  int fds = 0;
  int threads = 0;
  long rssKiB = 0;

  std::string text() const;  // "fds 7, threads 3, RSS 9412 KiB"
};

// nullopt when the process is gone.
std::optional<processUse> sampleProcess(int pid);

// The kernel's keep-alive settings of one of the process's TCP sockets, copied out of it
// with pidfd_getfd (the caller must be allowed to trace the process: its parent is).
struct keepAliveSettings {
  bool enabled = false;
  int idleSeconds = 0, intervalSeconds = 0, probes = 0;
};
// The settings of the process's TCP socket connected to the given local port of ours
// (the peer's port as the process sees it); nullopt when no such socket is found.
std::optional<keepAliveSettings> keepAliveOf(int pid, int peerPort);

}  // namespace testing_support
