#include "pelorin/config.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace {

TEST(NormalizeLocal, Table) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"3000", "http://127.0.0.1:3000"},
      {" \t8000\n", "http://127.0.0.1:8000"},
      {"\xe3\x80\x80"
       "8000",
       "http://127.0.0.1:8000"},  // Unicode white space
      {"", "http://127.0.0.1:3000"},
      {"  ", "http://127.0.0.1:3000"},
      {"+3000", "http://127.0.0.1:+3000"},
      {"-3000", "http://127.0.0.1:-3000"},
      {"007", "http://127.0.0.1:007"},
      {"9223372036854775807", "http://127.0.0.1:9223372036854775807"},
      {"9223372036854775808", "http://9223372036854775808"},  // outside 64 bits
      {"-9223372036854775808", "http://127.0.0.1:-9223372036854775808"},
      {"99999999999999999999", "http://99999999999999999999"},
      {"+", "http://+"},
      {"localhost:5173", "http://localhost:5173"},
      {"https://127.0.0.1:8443", "https://127.0.0.1:8443"},
      {"false", "http://false"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeLocal(c.in), c.want) << c.in;
}

struct parseRun {
  std::variant<commandLine, int> result;
  std::string err;
};

parseRun parse(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  std::ostringstream err;
  auto lookup = [&](const char* name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  auto result = parseCommandLine(args, lookup, err);
  return {std::move(result), err.str()};
}

const commandLine& ok(const parseRun& run) {
  EXPECT_TRUE(std::holds_alternative<commandLine>(run.result)) << run.err;
  static commandLine empty;
  auto* cl = std::get_if<commandLine>(&run.result);
  return cl ? *cl : empty;
}

TEST(CommandLine, DefaultsComeFromTheEnvironment) {
  auto run = parse({"3000"}, {{"PELORIN_SERVER", "ws://s:1"},
                              {"PELORIN_TOKEN", "tok"},
                              {"PELORIN_DOMAIN", "example.test"},
                              {"PELORIN_SUBDOMAIN", "api"},
                              {"PELORIN_SECRET", "shh"},
                              {"PELORIN_DEBUG", "1"}});
  const settings& s = ok(run).values;
  EXPECT_EQ(s.server, "ws://s:1");
  EXPECT_EQ(s.token, "tok");
  EXPECT_EQ(s.domain, "example.test");
  EXPECT_EQ(s.subdomain, "api");
  EXPECT_EQ(s.secret, "shh");
  EXPECT_TRUE(s.debug);
  EXPECT_EQ(publicURL(s), "https://api.example.test");
  // The listing shows the environment's defaults, but never the token or the secret.
  const std::string& usage = ok(run).usage;
  EXPECT_NE(
      usage.find("  -server string\n    \tserver websocket base URL (default \"ws://s:1\")\n"),
      std::string::npos);
  EXPECT_NE(usage.find("  -debug\n    \tshow connection errors in dashboard (default true)\n"),
            std::string::npos);
  EXPECT_NE(usage.find("  -token string\n    \tauth token\n"), std::string::npos);
  EXPECT_EQ(usage.find("tok\""), std::string::npos);
  EXPECT_EQ(usage.find("shh"), std::string::npos);
}

TEST(CommandLine, DebugOnlyForExactlyOne) {
  for (const char* value : {"true", "yes", "01", " 1", "", "0"}) {
    auto run = parse({"3000"}, {{"PELORIN_DEBUG", value}});
    EXPECT_FALSE(ok(run).values.debug) << value;
  }
  auto run = parse({"-debug=false", "3000"}, {{"PELORIN_DEBUG", "1"}});
  EXPECT_FALSE(ok(run).values.debug);
}

TEST(CommandLine, EmptyEnvironmentKeepsBuiltInDefaults) {
  auto run = parse({"3000"}, {{"PELORIN_SERVER", ""}, {"PELORIN_DOMAIN", ""}});
  EXPECT_EQ(ok(run).values.server, PELORIN_DEFAULT_SERVER);
  EXPECT_EQ(ok(run).values.domain, PELORIN_BASE_DOMAIN);
}

TEST(CommandLine, LocalTarget) {
  const struct {
    std::vector<std::string> args;
    std::string target;
    bool plain;
    std::string subdomain;
  } cases[] = {
      {{"8000", "--plain"}, "http://127.0.0.1:8000", false, ""},
      {{"3000", "4000"}, "http://127.0.0.1:3000", false, ""},
      {{"-plain", "false", "8000"}, "http://false", true, ""},
      {{"-subdomain", "-plain", "8000"}, "http://127.0.0.1:8000", false, "-plain"},
      {{"--", "-3000"}, "http://127.0.0.1:-3000", false, ""},
      {{"-local", "127.0.0.1:3000", "bad target"},
       "127.0.0.1:3000",
       false,
       ""},  // never normalised
      {{""}, "http://127.0.0.1:3000", false, ""},
      {{}, "", false, ""},
  };
  for (const auto& c : cases) {
    auto run = parse(c.args);
    const commandLine& cl = ok(run);
    EXPECT_EQ(localTarget(cl), c.target);
    EXPECT_EQ(cl.values.plain, c.plain);
    EXPECT_EQ(cl.values.subdomain, c.subdomain);
  }
}

TEST(CommandLine, HelpAndRejectionsGiveTheirStatus) {
  EXPECT_EQ(std::get<int>(parse({"-h"}).result), 0);
  EXPECT_EQ(std::get<int>(parse({"--help"}).result), 0);
  auto bad = parse({"-plain=yes"});
  EXPECT_EQ(std::get<int>(bad.result), 2);
  EXPECT_TRUE(
      bad.err.starts_with("invalid boolean value \"yes\" for -plain: parse error\n"
                          "pelorin exposes a local web app through "));
}

TEST(BadLocalTarget, QuotedWithAnyPasswordHidden) {
  EXPECT_EQ(badLocalTarget("http://127.0.0.1:+3000"),
            "bad local target: \"http://127.0.0.1:+3000\"");
  EXPECT_EQ(badLocalTarget("http://u:s3cret@h/\x01"), "bad local target: \"http://u:***@h/\\x01\"");
  EXPECT_EQ(badLocalTarget("u:s3cret@127.0.0.1:3000"),
            "bad local target: \"u:***@127.0.0.1:3000\"");
}

}  // namespace
