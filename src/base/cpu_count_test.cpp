/*
 * Checks the text parsers and the rounding with fixed inputs. Doubles are compared exactly, which
 * works because the expected quotients, such as 1.5 and 0.25, have exact binary forms. Only the
 * last check, on usable(), depends on the machine, so it asks for no more than a count of at least
 * 1.
 */
#include "base/cpu_count.h"

#include <gtest/gtest.h>

namespace {

TEST(CpuCount, OwnCgroupFromProcSelfCgroup) {
  // cgroup v2 only; a hybrid system (v1 hierarchies and the unified one); v1 only.
  const std::string v2 = "0::/system.slice/pelorin-server.service\n";
  const std::string hybrid =
      "12:cpu,cpuacct:/user.slice\n11:memory:/user.slice/x\n1:name=systemd:/user.slice\n"
      "0::/user.slice/session-2.scope\n";
  // With cpuacct named first, the search has to go past the first controller in the list.
  const std::string v1 = "5:cpuacct,cpu:/docker/abc\n4:cpuset:/docker/abc\n";
  EXPECT_EQ(cpus::unifiedPath(v2), "/system.slice/pelorin-server.service");
  EXPECT_EQ(cpus::cpuControllerPath(v2), std::nullopt);
  EXPECT_EQ(cpus::unifiedPath(hybrid), "/user.slice/session-2.scope");
  EXPECT_EQ(cpus::cpuControllerPath(hybrid), "/user.slice");
  EXPECT_EQ(cpus::unifiedPath(v1), std::nullopt);
  // "cpuset" and "cpuacct" are other controllers; only "cpu" has the quota.
  EXPECT_EQ(cpus::cpuControllerPath(v1), "/docker/abc");
  EXPECT_EQ(cpus::cpuControllerPath("4:cpuset:/a\n3:cpuacct:/b\n"), std::nullopt);
  EXPECT_EQ(cpus::unifiedPath("0::/\n"), "/");
  // In turn: no line, no colon, one colon only, and a path that does not start with a slash.
  for (auto bad : {"", "garbage\n", "0:/x\n", "0::relative\n"})
    EXPECT_EQ(cpus::unifiedPath(bad), std::nullopt) << bad;
}

TEST(CpuCount, QuotaFiles) {
  struct {
    const char* cpuMax;
    std::optional<double> quota;
  } v2[] = {
      {"max 100000\n", std::nullopt}, {"max\n", std::nullopt},    {"200000 100000\n", 2.0},
      {"150000 100000", 1.5},         {"50000\n", 0.5},           {"", std::nullopt},
      {"0 100000", std::nullopt},     {"x 100000", std::nullopt}, {"100000 0", std::nullopt},
  };
  for (const auto& c : v2) EXPECT_EQ(cpus::quotaFromCpuMax(c.cpuMax), c.quota) << c.cpuMax;

  EXPECT_EQ(cpus::quotaFromCfs("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(cpus::quotaFromCfs("300000\n", "100000\n"), 3.0);
  EXPECT_EQ(cpus::quotaFromCfs("25000", "100000"), 0.25);
  EXPECT_EQ(cpus::quotaFromCfs("", "100000"), std::nullopt);
}

TEST(CpuCount, QuotaLimitsTheAffinityRoundedUp) {
  EXPECT_EQ(cpus::limit(15, 2.0), 2u);
  EXPECT_EQ(cpus::limit(15, 1.5), 2u);
  EXPECT_EQ(cpus::limit(15, 0.25), 1u);
  EXPECT_EQ(cpus::limit(4, 64.0), 4u);
  // Passes because the comparison with the affinity comes before the cast to unsigned.
  EXPECT_EQ(cpus::limit(4, 1e30), 4u);
  EXPECT_EQ(cpus::limit(4, std::nullopt), 4u);
  EXPECT_EQ(cpus::limit(0, std::nullopt), 1u);
  // 2.00001 is over 2 by far more than the 1e-9 allowance, so a third CPU is granted.
  EXPECT_EQ(cpus::limit(8, 200001.0 / 100000.0), 3u);
  EXPECT_GE(cpus::usable(), 1u);
}

}  // namespace
