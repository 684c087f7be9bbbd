#include "server/tokens.h"

#include <gtest/gtest.h>

namespace {

using verdict = server::tokenSet::verdict;

TEST(ServerTokens, FileFormatAndChecks) {
  // The input mixes leading and trailing blanks, a tab separator and a CRLF ending. If the
  // carriage return stayed in the pattern, "gamma" with "demo" would no longer match.
  auto set = server::tokenSet::parse(
      "# team tokens\n"
      "alpha\n"
      "  beta   team-*  \n"
      "\n"
      "gamma\tdemo\r\n"
      "beta exact\n");
  ASSERT_TRUE(set) << set.error().text;
  // Entries count lines, not distinct tokens: alpha, beta twice and gamma give 4.
  EXPECT_EQ(set->size(), 4u);
  struct {
    const char* token;
    const char* subdomain;
    verdict expected;
  } cases[] = {
      {"alpha", "anything", verdict::allowed},
      {"beta", "team-a", verdict::allowed},
      {"beta", "exact", verdict::allowed},  // a token may appear with several patterns
      {"beta", "other", verdict::subdomainNotAllowed},
      {"gamma", "demo", verdict::allowed},
      {"gamma", "demo2", verdict::subdomainNotAllowed},
      {"delta", "demo", verdict::badToken},
      {"alph", "x", verdict::badToken},
      {"", "x", verdict::badToken},
      {"# team tokens", "x", verdict::badToken},
  };
  for (const auto& c : cases)
    EXPECT_EQ(set->check(c.token, c.subdomain), c.expected) << c.token << " " << c.subdomain;
}

TEST(ServerTokens, BadLinesNameTheLineButNotTheToken) {
  auto set = server::tokenSet::parse("ok\nsecret-value a unknown=1\n");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().text, "line 2: unknown option \"unknown=\" (auth=, allow=)");
  auto missing = server::tokenSet::load("/nonexistent/tokens");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text.find("cannot read tokens file \"/nonexistent/tokens\""),
            std::string::npos);
}

// Hashes as mkpasswd and htpasswd -B write them, each of "open sesame".
constexpr const char* yescryptHash =
    "$y$j9T$oCAya1/DD.buXfpPQ4aql/$SU7kvsCJLWBJevRRN8RqCe/h6FYawLPcXocM47J9Zt1";
constexpr const char* bcryptHash = "$2y$05$zxCSte4q8yNJLEAk2QckLOe.K5O9GEDvDCHZSEY4w/KVDv0PaYmDC";
constexpr const char* sha512Hash =
    "$6$J4yePg1fufUsB8kA$TnVA2I7WRB62W9IOILoOKzUmC7iELh7x6n9o9aSWrMnnYSf/GcuCj/pwYSSnZ5dj6/"
    "1C1KffkOHkcWY18oAYO1";

// Options after the patterns: each line gives its tunnels' visitor rules, and the first line
// that lets a token hold a subdomain is the one whose rules apply.
TEST(ServerTokens, VisitorRulesFromOptions) {
  const std::string file = std::string("plain demo\n") + "guarded team-* auth=ann:" + yescryptHash +
                           " auth=bob:" + bcryptHash +
                           " allow=10.0.0.0/8,2001:db8::/32 allow=192.0.2.7\n" +
                           "guarded * auth=cy:" + sha512Hash + "\n" + "several a b c\n";
  auto set = server::tokenSet::parse(file);
  ASSERT_TRUE(set) << set.error().text;
  auto plain = set->decide("plain", "demo");
  EXPECT_EQ(plain.outcome, verdict::allowed);
  EXPECT_EQ(plain.rules, nullptr);

  auto team = set->decide("guarded", "team-x");
  ASSERT_EQ(team.outcome, verdict::allowed);
  ASSERT_NE(team.rules, nullptr);
  ASSERT_EQ(team.rules->users.size(), 2u);
  EXPECT_EQ(team.rules->users[0].name, "ann");
  EXPECT_EQ(team.rules->users[0].hash, yescryptHash);
  EXPECT_EQ(team.rules->users[1].name, "bob");
  ASSERT_EQ(team.rules->allow.size(), 3u);
  EXPECT_EQ(team.rules->allow[2].text(), "192.0.2.7/32");

  auto other = set->decide("guarded", "other");
  ASSERT_NE(other.rules, nullptr);
  ASSERT_EQ(other.rules->users.size(), 1u);
  EXPECT_EQ(other.rules->users[0].name, "cy");
  EXPECT_TRUE(other.rules->allow.empty());

  // Several patterns on one line.
  EXPECT_EQ(set->check("several", "b"), verdict::allowed);
  EXPECT_EQ(set->check("several", "d"), verdict::subdomainNotAllowed);

  // A reload finds a tunnel's rules by its token's digest; nullopt once no line allows it.
  auto now = set->rulesFor(server::tokenSet::hash("guarded"), "team-x");
  ASSERT_TRUE(now);
  EXPECT_EQ(*now, team.rules);
  EXPECT_FALSE(set->rulesFor(server::tokenSet::hash("plain"), "elsewhere"));
}

TEST(ServerTokens, BadOptionsAreRefusedWithTheirLine) {
  struct {
    std::string line;
    std::string error;
  } cases[] = {
      {"t auth=ann:open-sesame", "auth= for user \"ann\": this is not a password hash"},
      {"t auth=ann:$1$abc$0123456789abcdefghijkl", "unknown hash scheme"},
      {"t auth=ann:$5$rounds=5000$abc$def", "unknown hash scheme"},
      {std::string("t auth=ann:") + std::string(yescryptHash).substr(0, 40),
       "the hash is incomplete or damaged"},
      {"t auth=ann", "auth= wants USER:HASH"},
      {std::string("t auth=:") + yescryptHash, "auth= wants USER:HASH"},
      {std::string("t auth=ann:") + yescryptHash + " auth=ann:" + bcryptHash,
       "user \"ann\" given twice"},
      {"t allow=10.0.0.0/33", "the prefix length must be 0 to 32"},
      {"t allow=", "allow= wants CIDR"},
      {"t allow=10.0.0.0/8,,", "not an IPv4 or IPv6 address"},
      {"t demo=x", "unknown option \"demo=\""},
  };
  for (const auto& c : cases) {
    auto set = server::tokenSet::parse("# first\n" + c.line + "\n");
    ASSERT_FALSE(set) << c.line;
    EXPECT_NE(set.error().text.find(c.error), std::string::npos) << set.error().text;
    EXPECT_TRUE(set.error().text.starts_with("line 2: ")) << set.error().text;
  }
}

TEST(ServerTokens, Patterns) {
  struct {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*", "abc", true},         {"team-*", "team-a", true},   {"team-*", "team", false},
      {"*-dev", "app-dev", true}, {"*-dev", "app-prod", false}, {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false}, {"demo", "demo", true},       {"demo", "demos", false},
      {"**", "", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(server::matchPattern(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

}  // namespace
