/*
 * Keeps one count of the bytes that bodies take, and works out how high it may go by default. A
 * hold has the budget raise the count before it records more bytes, and lowers it again when it
 * shrinks, is assigned over or ends. Lowering the count also runs the callbacks left with
 * whenFreed. The count is an atomic that needs no lock; the waiters sit under a mutex, with a flag
 * that spares the lock when there are none. The default limit comes from proc and cgroup files,
 * read as text and passed to small parsers.
 */
#include "server/body_budget.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/cpu_count.h"
#include "text/strings.h"

namespace server {

// What this hold had goes back first, then it takes over the other's bytes and leaves that one
// without a budget, so they are given back once. The release may run waiters' callbacks, and as
// this is noexcept, a wake that throws would end the program.
bodyHold& bodyHold::operator=(bodyHold&& o) noexcept {
  if (this != &o) {
    release();
    budget_ = std::exchange(o.budget_, nullptr);
    bytes_ = std::exchange(o.bytes_, 0);
  }
  return *this;
}

bool bodyHold::resize(std::uint64_t n) {
  // Comes before the budget check so that release() on a default or moved-from hold is a plain
  // success.
  if (n == bytes_) return true;
  if (!budget_) return false;  // a hold of no budget stays empty
  if (n > bytes_) {
    // The new total goes along with the difference because it decides the cap: growing from 200 to
    // 300 KiB adds just 100 KiB but is judged as a large hold.
    if (!budget_->grow(n - bytes_, n)) return false;
  } else {
    // Waiters run inside this call, while bytes_ still has the old size, so a wake must not touch
    // this same hold.
    budget_->giveBack(bytes_ - n);
  }
  bytes_ = n;
  return true;
}

// The hold keeps a bare pointer to this budget, which therefore has to outlive it.
std::optional<bodyHold> bodyBudget::take(std::uint64_t n) {
  if (!grow(n, n)) return std::nullopt;
  return bodyHold(this, n);
}

bool bodyBudget::grow(std::uint64_t delta, std::uint64_t holdSize) {
  const std::uint64_t cap = holdSize > smallHold ? largestHold() : limit_;
  std::uint64_t used = used_.load(std::memory_order_relaxed);
  do {
    // Testing delta first keeps cap - delta from wrapping below zero. With a limit of 8 MiB the
    // cap of a large hold is 7 MiB: at 6 MiB used, 2 more are refused because 6 > 5. A failed
    // exchange reloads used, so the test is made again on the fresh count.
    if (delta > cap || used > cap - delta) return false;
  } while (!used_.compare_exchange_weak(used, used + delta, std::memory_order_relaxed));
  return true;
}

void bodyBudget::giveBack(std::uint64_t n) {
  // Lowered before anyone is woken, so that a waiter trying again finds the room.
  used_.fetch_sub(n, std::memory_order_relaxed);
  if (!anyWaiting_.load(std::memory_order_acquire)) return;
  std::map<ticket, std::function<void()>> woken;
  {
    base::lock lock(mu_);
    woken.swap(waiting_);
    anyWaiting_.store(false, std::memory_order_release);
  }
  // Outside the lock: a waiter may take or wait again at once.
  for (auto& [t, wake] : woken) wake();
}

// Does not look at the count: bytes given back before this call do not wake the new waiter.
// Tickets start at 1 and rise, so the map wakes in the order of waiting.
bodyBudget::ticket bodyBudget::whenFreed(std::function<void()> wake) {
  base::lock lock(mu_);
  waiting_.emplace(++next_, std::move(wake));
  anyWaiting_.store(true, std::memory_order_release);
  return next_;
}

void bodyBudget::cancel(ticket t) {
  std::function<void()> dropped;  // destroyed outside the lock
  base::lock lock(mu_);
  auto it = waiting_.find(t);
  // A ticket whose callbacks were already swapped out by giveBack is not found, and cancel does
  // not wait for them: such a wake may still run after this returns.
  if (it == waiting_.end()) return;
  // What the callback captured may itself own a hold, whose end would want mu_ again.
  dropped = std::move(it->second);
  waiting_.erase(it);
}

std::string bodyBudget::metricsText() const {
  std::string out;
  out += "# HELP pelorin_body_memory_bytes Bytes of request and answer bodies held in memory.\n";
  out += "# TYPE pelorin_body_memory_bytes gauge\n";
  out += "pelorin_body_memory_bytes " + std::to_string(inUse()) + "\n";
  out += "# HELP pelorin_body_memory_limit_bytes The most bodies may hold (-body-memory).\n";
  out += "# TYPE pelorin_body_memory_limit_bytes gauge\n";
  out += "pelorin_body_memory_limit_bytes " + std::to_string(limit_) + "\n";
  return out;
}

// Base64 turns every 3 bytes begun into 4 characters: a body of 4 bytes takes (4 + 2) / 3 * 4 = 8.
std::uint64_t largestAnswerMessage(std::uint64_t maxBody) {
  return (maxBody + 2) / 3 * 4 + answerHeadRoom;
}

std::uint64_t requestMessageBound(std::uint64_t bodyBytes, std::uint64_t headBytes) {
  // Every byte of the head as \u00XX, and the members' names, quotes and the forwarded
  // fields this server adds.
  return (bodyBytes + 2) / 3 * 4 + 6 * headBytes + 1024;
}

std::uint64_t defaultBodyMemory(std::optional<std::uint64_t> memTotal,
                                std::optional<std::uint64_t> cgroupLimit) {
  constexpr std::uint64_t floor = 64 << 20;
  std::optional<std::uint64_t> memory = memTotal;
  // A limit above the machine's memory changes nothing: 1 GiB with a 16 GiB limit still counts as
  // 1 GiB.
  if (cgroupLimit && (!memory || *cgroupLimit < *memory)) memory = cgroupLimit;
  // Unknown: as for a machine of 2 GiB.
  const std::uint64_t total = memory.value_or(std::uint64_t{2} << 30);
  return std::max(floor, total / 4);
}

namespace {

// The whole trimmed text must be digits: a sign, a trailing letter or a value past 64 bits gives
// nullopt.
std::optional<std::uint64_t> number(std::string_view s) {
  s = text::trimSpace(s);
  std::uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return n;
}

// A file that cannot be opened reads as empty text, which the parsers take as unknown.
std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  if (in) out << in.rdbuf();
  return out.str();
}

// The v1 path of the hierarchy with the memory controller ("9:memory:/docker/1").
std::optional<std::string> memoryControllerPath(std::string_view procSelfCgroup) {
  while (!procSelfCgroup.empty()) {
    auto nl = procSelfCgroup.find('\n');
    std::string_view line = procSelfCgroup.substr(0, nl);
    procSelfCgroup = nl == std::string_view::npos ? "" : procSelfCgroup.substr(nl + 1);
    auto first = line.find(':');
    auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    // A line is id:controllers:path. The list is compared name by name, so "4:cpu,memory:/a"
    // matches, while the v2 line "0::/a" has no names and is passed over.
    if (second == std::string_view::npos) continue;
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    while (!controllers.empty()) {
      auto comma = controllers.find(',');
      if (controllers.substr(0, comma) == "memory") return std::string(line.substr(second + 1));
      controllers = comma == std::string_view::npos ? "" : controllers.substr(comma + 1);
    }
  }
  return std::nullopt;
}

// The lowest limit of the cgroup and of every cgroup above it.
std::optional<std::uint64_t> lowestLimit(const std::string& root, std::string path,
                                         const char* file) {
  std::optional<std::uint64_t> lowest;
  for (;;) {
    // A level without the file, or with no limit in it, is skipped and the climb goes on:
    // "/docker/1", "/docker", then the root.
    auto limit = memoryLimitFrom(fileText(root + path + "/" + file));
    if (limit && (!lowest || *limit < *lowest)) lowest = limit;
    if (path.empty() || path == "/") break;
    path.resize(path.rfind('/'));
  }
  return lowest;
}

}  // namespace

std::optional<std::uint64_t> memTotalFrom(std::string_view meminfo) {
  constexpr std::string_view key = "MemTotal:";
  auto at = meminfo.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = meminfo.substr(at + key.size());
  rest = rest.substr(0, rest.find('\n'));
  rest = text::trimSpace(rest);
  // The figure is in units of 1024 bytes; without the expected unit it is not trusted to be that.
  if (!rest.ends_with("kB")) return std::nullopt;
  auto kib = number(rest.substr(0, rest.size() - 2));
  if (!kib) return std::nullopt;
  return *kib * 1024;
}

std::optional<std::uint64_t> memoryLimitFrom(std::string_view memoryMax) {
  auto n = number(memoryMax);
  // v1 writes "no limit" as the largest page-aligned signed 64-bit number.
  if (!n || *n >= (std::uint64_t{1} << 62)) return std::nullopt;
  return n;
}

std::uint64_t defaultBodyMemory() {
  const auto memTotal = memTotalFrom(fileText("/proc/meminfo"));
  const std::string self = fileText("/proc/self/cgroup");
  std::optional<std::uint64_t> limit;
  if (auto v2 = cpus::unifiedPath(self)) limit = lowestLimit("/sys/fs/cgroup", *v2, "memory.max");
  // The v1 files count just when v2 gave no limit, as on a host that mounts both and keeps memory
  // under v1.
  if (auto v1 = memoryControllerPath(self); !limit && v1)
    limit = lowestLimit("/sys/fs/cgroup/memory", *v1, "memory.limit_in_bytes");
  return defaultBodyMemory(memTotal, limit);
}

}  // namespace server
