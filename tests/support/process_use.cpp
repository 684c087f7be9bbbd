/*
 * Looks at another process from the outside. Counting entries under /proc gives its descriptors
 * and threads, and one line of its status file gives resident memory. Keep-alive settings are not
 * in those files, so each descriptor is copied into this process in turn and the kernel is asked
 * about the copy, which refers to the same open socket.
 */
#include "support/process_use.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace testing_support {

namespace {

int entriesIn(const std::string& dir) {
  // With an error code instead of exceptions, a directory that vanishes while being read gives -1.
  std::error_code ec;
  int n = 0;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    ++n;
  return ec ? -1 : n;
}

// A descriptor of another process, duplicated into ours; -1 when that is not possible.
int stealFd(int pid, int fd) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return -1;
  int copy = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, fd, 0));
  ::close(pidfd);
  return copy;
}

int intOption(int fd, int level, int name) {
  int v = 0;
  socklen_t len = sizeof v;
  return ::getsockopt(fd, level, name, &v, &len) == 0 ? v : -1;
}

}  // namespace

std::string processUse::text() const {
  std::ostringstream s;
  s << "fds " << fds << ", threads " << threads << ", RSS " << rssKiB << " KiB";
  return s.str();
}

std::optional<processUse> sampleProcess(int pid) {
  std::string base = "/proc/" + std::to_string(pid);
  processUse u;
  u.fds = entriesIn(base + "/fd");
  u.threads = entriesIn(base + "/task");
  std::ifstream status(base + "/status");
  for (std::string line; std::getline(status, line);) {
    // The six characters of the label are skipped; stol passes over the blanks and stops at the
    // unit, so "VmRSS:   9412 kB" gives 9412.
    if (line.starts_with("VmRSS:")) u.rssKiB = std::stol(line.substr(6));
  }
  // A zombie still has a /proc entry but no VmRSS line, so its zero counts as gone.
  if (u.fds < 0 || u.threads < 0 || u.rssKiB == 0) return std::nullopt;
  return u;
}

std::optional<keepAliveSettings> keepAliveOf(int pid, int peerPort) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    int fd = stealFd(pid, std::stoi(it->path().filename().string()));
    if (fd < 0) continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // Files, pipes and unconnected sockets fail here; the family is checked before the port is
    // read as IPv4.
    bool match = ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
                 peer.ss_family == AF_INET &&
                 ntohs(reinterpret_cast<sockaddr_in&>(peer).sin_port) == peerPort;
    std::optional<keepAliveSettings> k;
    if (match) {
      k = keepAliveSettings{
          intOption(fd, SOL_SOCKET, SO_KEEPALIVE) == 1, intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE),
          intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), intOption(fd, IPPROTO_TCP, TCP_KEEPCNT)};
    }
    ::close(fd);
    if (k) return k;
  }
  return std::nullopt;
}

}  // namespace testing_support
