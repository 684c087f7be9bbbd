#pragma once

#include <optional>
#include <string>
#include <string_view>

// How many CPUs this process may keep busy: the CPUs it may run on (its affinity), limited by
// its cgroup's CPU quota. A container, taskset or a systemd CPUQuota= shows the host's CPU
// count to std::thread::hardware_concurrency(), which would size a pool far too large.
namespace cpus {

// The CPUs the process may use now: the affinity count, limited by the quota of its cgroup
// and of every cgroup above it, rounded up, at least 1.
unsigned usable();

// The parts, as pure functions of the files' text.

// The cgroup v2 path of this process from /proc/self/cgroup ("0::/system.slice/x.service"),
// or nullopt when there is no v2 line.
std::optional<std::string> unifiedPath(std::string_view procSelfCgroup);
// The cgroup v1 path of the hierarchy that has the cpu controller ("4:cpu,cpuacct:/docker/1").
std::optional<std::string> cpuControllerPath(std::string_view procSelfCgroup);

// cgroup v2 cpu.max: "max 100000" (no limit: nullopt) or "150000 100000" (1.5 CPUs).
std::optional<double> quotaFromCpuMax(std::string_view cpuMax);
// cgroup v1 cpu.cfs_quota_us and cpu.cfs_period_us: a quota of -1 is no limit.
std::optional<double> quotaFromCfs(std::string_view quotaUs, std::string_view periodUs);

// The affinity count limited by a quota: the quota rounded up, at least 1.
unsigned limit(unsigned affinity, std::optional<double> quota);

}  // namespace cpus
