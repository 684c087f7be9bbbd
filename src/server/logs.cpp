/*
 * Formats access log lines, keeps the file they go to, and writes time-stamped events to stderr.
 * accessLine returns its text without a line feed, which logFile::write adds. One mutex guards the
 * handle and the path, so a line is never written to a handle being replaced. While no file is
 * open, lines go to stderr as well.
 */
#include "server/logs.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

#include "text/quote.h"

namespace server {

namespace {

// Keeps a value inside its quotes and on one line. Byte 0x1f becomes \x1f (high half 1, low half
// 15, the digit f); bytes from 0x80 up pass unchanged.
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
  // Seconds with three decimals: 1234 ms gives 1.234.
  std::snprintf(took, sizeof took, "%.3f", std::chrono::duration<double>(e.took).count());
  out += took;
  return out;
}

logFile::~logFile() {
  if (file_) std::fclose(file_);
}

Result<void> logFile::open(const std::string& path) {
  std::lock_guard lock(mu_);
  path_ = path;
  if (path == "-") return {};
  std::FILE* f = std::fopen(path.c_str(), "a");
  if (!f)
    return fail("cannot open access log " + text::quote(path) + ": " +
                std::generic_category().message(errno));
  // The old handle is closed only once the new one is open, so a failed open leaves write with the
  // file it had.
  if (file_) std::fclose(file_);
  file_ = f;
  return {};
}

Result<void> logFile::reopen() {
  std::string path;
  {
    // open locks mu_ itself, so the path is copied and the lock dropped before the call.
    std::lock_guard lock(mu_);
    path = path_;
  }
  return open(path);
}

void logFile::write(std::string_view line) {
  std::lock_guard lock(mu_);
  std::FILE* f = file_ ? file_ : stderr;
  std::fwrite(line.data(), 1, line.size(), f);
  std::fputc('\n', f);
  std::fflush(f);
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
