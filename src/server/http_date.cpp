/*
 * Formats times as HTTP dates in GMT, and keeps the current second's text per thread so that no
 * lock is needed.
 */
#include "server/http_date.h"

#include <cstdio>
#include <ctime>

namespace server {

std::string imfFixdate(std::chrono::system_clock::time_point t) {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r fills the caller's tm, where gmtime would use a static one that threads share.
  gmtime_r(&secs, &tm);
  char buf[40];
  // Fixed English names: strftime would follow the locale.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday],
                tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string httpDateNow() {
  thread_local std::time_t second = -1;
  thread_local std::string text;
  const auto now = std::chrono::system_clock::now();
  const std::time_t s = std::chrono::system_clock::to_time_t(now);
  // The initial -1 makes a thread's first call format the text; later calls within the same second
  // copy it.
  if (s != second) {
    second = s;
    text = imfFixdate(now);
  }
  return text;
}

}  // namespace server
