// The program derives its subdomain when none is given. The child's proxies point at a
// refusing loopback port, so the public-address lookup fails locally and gives "unknown-ip".
#include <limits.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>

#include "pelorin/subdomain.h"
#include "support/child_process.h"

namespace {

using namespace std::chrono_literals;
using testing_support::childProcess;

// The first line the program prints in plain mode: its public URL.
std::string publicURLLine(const std::vector<std::string>& extra) {
  std::vector<std::string> args = {
      testing_support::pelorinBinary(), "-plain", "-server", "ws://127.0.0.1:9", "-token", "t"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("3000");
  childProcess child(args);
  if (!child.waitForOut("\n", 15s)) return "no line; stderr: " + child.err();
  const std::string out = child.out();
  return out.substr(0, out.find('\n'));
}

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  return gethostname(buf, sizeof buf - 1) == 0 ? buf : "";
}

TEST(SubdomainEndToEnd, DerivedFromHostAndSecretWhenLookupFails) {
  const std::string first = publicURLLine({});
  EXPECT_TRUE(std::regex_match(first, std::regex("https://[0-9a-f]{8}\\." PELORIN_BASE_DOMAIN)))
      << first;
  EXPECT_EQ(first,
            "https://" + subdomainFrom("unknown-ip", hostName(), "") + "." PELORIN_BASE_DOMAIN);
  EXPECT_EQ(publicURLLine({}), first);  // stable across starts

  const std::string other = publicURLLine({"-secret", "other"});
  EXPECT_EQ(other, "https://" + subdomainFrom("unknown-ip", hostName(), "other") +
                       "." PELORIN_BASE_DOMAIN);
  EXPECT_NE(other, first);

  // A subdomain that is given is used as it is, without a lookup.
  EXPECT_EQ(publicURLLine({"-subdomain", "api"}), "https://api." PELORIN_BASE_DOMAIN);
}

}  // namespace
