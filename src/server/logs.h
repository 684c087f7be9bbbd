#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"

namespace server {

// One public request as the access log shows it.
struct accessEntry {
  std::chrono::system_clock::time_point at;  // when the request's headers had arrived
  std::string_view peer, subdomain, method, target;
  unsigned version = 11;  // 10 or 11
  int status = 0;
  std::uint64_t bytes = 0;  // body bytes sent
  std::string_view referer, userAgent;
  std::chrono::nanoseconds took{};
};

// The combined log format with the subdomain in front (as Apache's vhost_combined has the
// virtual host) and the duration in seconds at the end:
//   demo 127.0.0.1 - - [14/Dec/2026:12:14:17 +0000] "GET /x HTTP/1.1" 200 5 "-" "curl/7.88.1" 0.002
// Quotes, backslashes and control bytes in the quoted parts are escaped as \" \\ \xHH.
std::string accessLine(const accessEntry& e);

// A line-oriented log: standard error, a file opened for appending that can be reopened (after
// log rotation), or off. Lines from any thread are kept whole in a buffer that goes out when it
// fills and on flush (the server flushes every second and at its end), so a busy server does
// not make a system call per line.
class logFile {
 public:
  ~logFile();
  // "-" is standard error; "" turns the log off (nothing is opened, lines are not wanted).
  Result<void> open(const std::string& path);
  // Writes out what the old file's lines, then opens the path again.
  Result<void> reopen();
  bool enabled() const { return enabled_.load(std::memory_order_relaxed); }
  void write(std::string_view line);  // adds the line feed
  void flush();

 private:
  void flushLocked() REQUIRES(mu_);

  base::mutex mu_;
  std::string path_ GUARDED_BY(mu_);
  int fd_ GUARDED_BY(mu_) = -1;  // -1: standard error or off
  std::string buffer_ GUARDED_BY(mu_);
  std::atomic<bool> enabled_{false};
};

// The server's own log: a timestamp and the text, on standard error.
void logEvent(std::string_view text);

}  // namespace server
