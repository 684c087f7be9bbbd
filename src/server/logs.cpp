/*
 * Formats finished requests as access-log lines and gathers them in memory, while the server's own
 * events go straight to standard error. A line from accessLine is handed to logFile::write, waits
 * in buffer_ and reaches its target through flushLocked and writeAll. One mutex guards path,
 * descriptor and buffer together, so a change of target cannot fall in the middle of a write.
 */
#include "server/logs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>

#include "text/quote.h"

namespace server {

namespace {

// An empty field becomes a dash, so the line keeps its columns. Because c is unsigned, bytes from
// 0x80 up are not taken for control bytes and pass unchanged, while 0x1b comes out as \x1b.
void appendEscaped(std::string& out, std::string_view s) {
  if (s.empty()) {
    out.push_back('-');
    return;
  }
  static constexpr char hex[] = "0123456789abcdef";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

}  // namespace

std::string accessLine(const accessEntry& e) {
  const std::time_t t = std::chrono::system_clock::to_time_t(e.at);
  std::tm tm{};
  // UTC, to agree with the fixed +0000 in the format below.
  gmtime_r(&t, &tm);
  char when[40];
  std::strftime(when, sizeof when, "[%d/%b/%Y:%H:%M:%S +0000]", &tm);
  std::string out;
  out.reserve(96 + e.target.size() + e.userAgent.size() + e.referer.size());
  out += e.subdomain.empty() ? "-" : std::string(e.subdomain);
  out += ' ';
  out += e.peer;
  out += " - - ";
  out += when;
  out += " \"";
  appendEscaped(out, e.method);
  out += ' ';
  appendEscaped(out, e.target);
  out += e.version == 10 ? " HTTP/1.0\" " : " HTTP/1.1\" ";
  out += std::to_string(e.status);
  out += ' ';
  out += std::to_string(e.bytes);
  out += " \"";
  appendEscaped(out, e.referer);
  out += "\" \"";
  appendEscaped(out, e.userAgent);
  out += "\" ";
  char took[32];
  std::snprintf(took, sizeof took, "%.3f", std::chrono::duration<double>(e.took).count());
  out += took;
  return out;
}

namespace {

// Written out once this much is waiting, whatever the timer says.
constexpr std::size_t flushAt = 64 * 1024;

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a full disk or a closed descriptor: the lines are lost, not retried
    // A write may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

logFile::~logFile() {
  base::lock lock(mu_);
  flushLocked();
  if (fd_ >= 0) ::close(fd_);
}

Result<void> logFile::open(const std::string& path) {
  base::lock lock(mu_);
  // Before path_ and fd_ change, since flushLocked picks the target from them: waiting lines
  // belong to the old one.
  flushLocked();
  path_ = path;
  int fd = -1;
  if (!path.empty() && path != "-") {
    // Not world-readable: the lines hold visitors' addresses and the paths they asked for.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    // On failure the old descriptor stays in use, but path_ already holds the new path, which the
    // next reopen tries.
    if (fd < 0)
      return fail("cannot open access log " + text::quote(path) + ": " +
                  std::generic_category().message(errno));
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  enabled_.store(!path.empty(), std::memory_order_relaxed);
  return {};
}

Result<void> logFile::reopen() {
  std::string path;
  {
    // The lock ends with this block because open takes mu_ itself.
    base::lock lock(mu_);
    path = path_;
  }
  return open(path);
}

void logFile::write(std::string_view line) {
  if (!enabled()) return;
  base::lock lock(mu_);
  buffer_.append(line);
  buffer_.push_back('\n');
  if (buffer_.size() >= flushAt) flushLocked();
}

void logFile::flush() {
  base::lock lock(mu_);
  flushLocked();
}

void logFile::flushLocked() {
  if (buffer_.empty()) return;
  // With "-" there is no descriptor and standard error is used; with an empty path the waiting
  // lines are dropped.
  if (!path_.empty()) writeAll(fd_ >= 0 ? fd_ : STDERR_FILENO, buffer_);
  buffer_.clear();
  // Keep a burst's buffer from staying large.
  if (buffer_.capacity() > 4 * flushAt) buffer_.shrink_to_fit();
}

void logEvent(std::string_view text) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::string line = when;
  line += " pelorin-server: ";
  line += text;
  line += '\n';
  // One write call per line keeps lines from different threads apart.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace server
