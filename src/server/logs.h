#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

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

// A line-oriented log: standard error, or a file opened for appending that can be reopened
// (after log rotation). Lines are written whole, one at a time, from any thread.
class logFile {
 public:
  ~logFile();
  Result<void> open(const std::string& path);  // "-" is standard error
  Result<void> reopen();
  void write(std::string_view line);  // adds the line feed

 private:
  std::mutex mu_;
  std::string path_;
  std::FILE* file_ = nullptr;  // nullptr: standard error
};

// The server's own log: a timestamp and the text, on standard error.
void logEvent(std::string_view text);

}  // namespace server
