#include "pelorin/dashboard_view.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>

#include "net/url/url.h"

std::string durationText(duration d) {
  using namespace std::chrono;
  std::string out;
  std::int64_t ns = d.count();
  // Work on the magnitude as unsigned so that the most negative duration is safe.
  std::uint64_t u = ns < 0 ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  if (ns < 0) out += '-';
  constexpr std::uint64_t second = 1'000'000'000, minute = 60 * second, hour = 60 * minute;
  std::uint64_t h = u / hour, m = u % hour / minute, s = u % minute / second, frac = u % second;
  if (h) out += std::to_string(h) + "h";
  if (h || m) out += std::to_string(m) + "m";
  out += std::to_string(s);
  if (frac) {
    char digits[10];
    std::snprintf(digits, sizeof digits, "%09" PRIu64, frac);
    std::string f(digits);
    f.erase(f.find_last_not_of('0') + 1);
    out += "." + f;
  }
  out += "s";
  return out;
}

std::string shortDuration(duration d) {
  using namespace std::chrono;
  if (d.count() == 0) return "0ms";
  if (d < seconds(1)) return std::to_string(duration_cast<milliseconds>(d).count()) + "ms";
  return durationText(d - d % milliseconds(100));
}

namespace {

int statusColor(std::string_view status) {
  if (status == "online") return 42;
  if (status == "connecting" || status == "reconnecting") return 214;
  return 196;
}

// "%-Ns": pads with spaces up to n characters, never cuts.
std::string padRight(std::string s, std::size_t n) {
  if (s.size() < n) s.append(n - s.size(), ' ');
  return s;
}

std::string countersLine(const statsSnapshot& s) {
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "  ttl %-7" PRIu64 "  opn %-7" PRId64 "  err %-7" PRIu64 "  p50 %-7s  p90 %-7s",
                s.total, s.open, s.errors, shortDuration(s.p50).c_str(),
                shortDuration(s.p90).c_str());
  return buf;
}

}  // namespace

std::string dashboardFrame(const frameInputs& in) {
  using term::style;
  const auto p = in.profile;
  style titleStyle = style().setBold().setForeground(39);
  style labelStyle = style().setForeground(245);
  style urlStyle = style().setForeground(39).setUnderline();
  style statusStyle = style().setBold().setForeground(statusColor(in.snap.status));
  style errorStyle = style().setForeground(196);
  style boxStyle = style().setBorder(240).setPadding(1, 2).setMarginTop(1);

  auto uptime = std::chrono::duration_cast<std::chrono::seconds>(in.uptime);

  std::string content;
  content += padRight(labelStyle.render("Session Status", p), 16) + " " +
             statusStyle.render(in.snap.status, p) + "\n";
  content += padRight(labelStyle.render("Forwarding", p), 16) + " " +
             urlStyle.render(in.publicURL, p) + " -> " + net::redactPassword(in.localURL) + "\n";
  content += padRight(labelStyle.render("Uptime", p), 16) + " " + durationText(uptime) + "\n";
  content += "\n";
  content += labelStyle.render("Connections", p) + "\n";
  content += countersLine(in.snap);

  std::string frame = titleStyle.render("pelorin", p) + "\n";
  frame += boxStyle.render(content, p);
  if (in.debug && !in.snap.lastErr.empty()) {
    frame += "\n\n" + errorStyle.render("Last error: " + in.snap.lastErr, p);
  }
  frame += "\n\n" + labelStyle.render("q / esc / ctrl+c to stop", p);
  return frame;
}
