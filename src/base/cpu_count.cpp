/*
 * Combines two readings in usable(): the scheduler's affinity mask and the CPU quota of the
 * process's cgroups. For the quota, /proc/self/cgroup gives the v2 and v1 paths, each path becomes
 * a list of directories up to its mount, and the lowest quota found among them wins. A file that
 * is missing or does not parse counts as no limit, so a failed read can raise the answer but does
 * not stop it. The parsers work on text alone and keep no state.
 */
#include "base/cpu_count.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace cpus {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The whole text must be a number: "12x", an empty text and a value too large for long long all
// give nullopt, while "-1" parses and is left to the callers. Trimming comes first because a line
// feed at the end would fail the test for leftovers.
std::optional<long long> wholeNumber(std::string_view s) {
  s = trim(s);
  long long v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Calls each(hierarchyId, controllers, path) for every well-formed line.
template <class F>
void eachCgroupLine(std::string_view text, F each) {
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    auto first = line.find(':');
    if (first == std::string_view::npos) continue;
    auto second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    // Only the first two colons separate fields, so the path may hold more: "0::/a:b" gives
    // "/a:b".
    std::string_view path = line.substr(second + 1);
    if (!path.starts_with('/')) continue;
    if (each(line.substr(0, first), line.substr(first + 1, second - first - 1), path)) return;
  }
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The cgroup directories from the process's own up to the mount's root: a quota anywhere
// above also applies. Inside a container the own path may not exist under the mount (the
// mount shows the container's cgroup as its root), and then the root's quota is the one.
std::vector<std::string> ownAndAbove(const std::string& mount, std::string path) {
  std::vector<std::string> dirs;
  while (!path.empty() && path != "/") {
    dirs.push_back(mount + path);
    // Cuts the last component: "/a/b" adds the mount's "/a/b", then its "/a", then becomes empty
    // and ends the loop. The path must start with a slash, as eachCgroupLine ensures; without one
    // rfind would find nothing and resize would throw.
    path.resize(path.rfind('/'));
  }
  dirs.push_back(mount);
  return dirs;
}

unsigned affinityCount() {
  // Grow the set for machines with more CPUs than a cpu_set_t holds.
  for (int n = CPU_SETSIZE; n <= (1 << 16); n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (!set) break;
    const std::size_t size = CPU_ALLOC_SIZE(n);
    CPU_ZERO_S(size, set);
    const int r = sched_getaffinity(0, size, set);
    const int count = r == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (r == 0) return static_cast<unsigned>(count);
    // EINVAL means the set is smaller than the kernel's mask, so only then is a set twice the size
    // tried, up to 65536 CPUs.
    if (errno != EINVAL) break;
  }
  return std::thread::hardware_concurrency();
}

// A missing value means no limit, not 0, so it never wins over a quota.
std::optional<double> lowest(std::optional<double> a, std::optional<double> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

std::optional<double> cgroupQuota() {
  auto self = readFile("/proc/self/cgroup");
  if (!self) return std::nullopt;
  std::optional<double> quota;
  if (auto path = unifiedPath(*self)) {
    for (const auto& dir : ownAndAbove("/sys/fs/cgroup", *path))
      if (auto text = readFile(dir + "/cpu.max")) quota = lowest(quota, quotaFromCpuMax(*text));
  }
  if (auto path = cpuControllerPath(*self)) {
    for (const char* mount : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
      for (const auto& dir : ownAndAbove(mount, *path)) {
        auto q = readFile(dir + "/cpu.cfs_quota_us");
        auto p = readFile(dir + "/cpu.cfs_period_us");
        if (q && p) quota = lowest(quota, quotaFromCfs(*q, *p));
      }
    }
  }
  return quota;
}

}  // namespace

std::optional<std::string> unifiedPath(std::string_view procSelfCgroup) {
  std::optional<std::string> out;
  eachCgroupLine(procSelfCgroup,
                 [&](std::string_view id, std::string_view controllers, std::string_view path) {
                   if (id != "0" || !controllers.empty()) return false;
                   out = std::string(path);
                   return true;
                 });
  return out;
}

std::optional<std::string> cpuControllerPath(std::string_view procSelfCgroup) {
  std::optional<std::string> out;
  eachCgroupLine(procSelfCgroup,
                 [&](std::string_view, std::string_view controllers, std::string_view path) {
                   while (!controllers.empty()) {
                     auto comma = controllers.find(',');
                     // Compares whole names, so "cpuacct,cpu" passes over "cpuacct" and matches at
                     // the second name, and "cpuset" never matches.
                     if (controllers.substr(0, comma) == "cpu") {
                       out = std::string(path);
                       return true;
                     }
                     if (comma == std::string_view::npos) break;
                     controllers.remove_prefix(comma + 1);
                   }
                   return false;
                 });
  return out;
}

std::optional<double> quotaFromCpuMax(std::string_view cpuMax) {
  cpuMax = trim(cpuMax);
  const auto space = cpuMax.find(' ');
  const std::string_view max = cpuMax.substr(0, space);
  if (max == "max") return std::nullopt;
  // The period may be left out; the kernel's default is 100 ms.
  auto quota = wholeNumber(max);
  auto period = space == std::string_view::npos ? std::optional<long long>(100000)
                                                : wholeNumber(cpuMax.substr(space + 1));
  // A zero period must not reach the division, and a quota of 0 or less counts as no limit.
  // "50000" alone gives 50000 / 100000 = 0.5.
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

std::optional<double> quotaFromCfs(std::string_view quotaUs, std::string_view periodUs) {
  auto quota = wholeNumber(quotaUs);
  auto period = wholeNumber(periodUs);
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

// A quota only counts when it is below the affinity, and that test comes before the cast, since a
// value such as 1e30 would not fit an unsigned. With 8 CPUs and a quota of 1.5, ceil gives 2.
unsigned limit(unsigned affinity, std::optional<double> quota) {
  unsigned n = std::max(affinity, 1u);
  // A hair over a whole number (2.0000001 from rounding) still counts as that number.
  if (quota && *quota > 0 && *quota < n) n = static_cast<unsigned>(std::ceil(*quota - 1e-9));
  // A tiny quota, under 1e-9, rounds to 0 above, and this lifts it back to 1.
  return std::max(n, 1u);
}

unsigned usable() {
  return limit(affinityCount(), cgroupQuota());
}

}  // namespace cpus
