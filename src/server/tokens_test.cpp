/*
 * Exercises the token file parser, the token and subdomain check and the wildcard matcher. The
 * sets are built from string literals, so no real token file is needed; the one load call names a
 * path that is expected to be absent. Table rows carry their expected result, and a mismatch
 * prints the row's inputs and lets the remaining rows run.
 */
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
  auto set = server::tokenSet::parse("ok\nsecret-value a b\n");
  ASSERT_FALSE(set);
  // Lines count from 1, and one bad line fails the whole parse although "ok" before it is valid.
  EXPECT_EQ(set.error().text, "line 2: more than two fields");
  auto missing = server::tokenSet::load("/nonexistent/tokens");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text.find("cannot read tokens file \"/nonexistent/tokens\""),
            std::string::npos);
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
