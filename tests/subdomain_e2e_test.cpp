// The program derives its subdomain when none is given. The child's proxies point at a
// refusing loopback port, so the public-address lookup fails locally and gives "unknown-ip".
#include <limits.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string_view>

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

// "https://" + eight lowercase hexadecimal characters + "." + the built-in domain.
bool wellFormed(std::string_view url) {
  constexpr std::string_view scheme = "https://", suffix = "." PELORIN_BASE_DOMAIN;
  if (url.size() != scheme.size() + 8 + suffix.size() || !url.starts_with(scheme) ||
      !url.ends_with(suffix))
    return false;
  return url.substr(scheme.size(), 8).find_first_not_of("0123456789abcdef") ==
         std::string_view::npos;
}

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  return gethostname(buf, sizeof buf - 1) == 0 ? buf : "";
}

TEST(SubdomainEndToEnd, DerivedFromHostAndSecretWhenLookupFails) {
  const std::string first = publicURLLine({});
  EXPECT_TRUE(wellFormed(first)) << first;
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
