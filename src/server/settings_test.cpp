#include "server/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using server::startOutcome;

struct loaded {
  startOutcome outcome;
  server::serverSettings settings;
  std::string err;
};

loaded load(std::vector<std::string> args) {
  loaded l;
  std::ostringstream err;
  l.outcome = server::loadSettings(args, l.settings, err);
  l.err = err.str();
  return l;
}

TEST(ServerSettings, DefaultsAndFlagsInEitherForm) {
  auto l = load({"-domain", "Tunnel.Example.COM.", "--tokens=/etc/t", "-max-body", "1MiB",
                 "--request-timeout", "1500ms"});
  ASSERT_EQ(l.outcome, startOutcome::ok) << l.err;
  EXPECT_EQ(l.settings.domain, "tunnel.example.com");
  EXPECT_EQ(l.settings.tokensFile, "/etc/t");
  EXPECT_EQ(l.settings.maxBody, 1u << 20);
  EXPECT_EQ(l.settings.requestTimeout, 1500ms);
  EXPECT_EQ(l.settings.tunnelListen, "127.0.0.1:7000");
  EXPECT_EQ(l.settings.publicListen, "127.0.0.1:8080");
  EXPECT_EQ(l.settings.metricsListen, "127.0.0.1:9090");
  EXPECT_EQ(l.settings.headerTimeout, 10s);
  EXPECT_EQ(l.settings.pingInterval, 30s);
  EXPECT_EQ(l.settings.drainTimeout, 10s);
  EXPECT_EQ(l.settings.accessLog, "-");
  EXPECT_TRUE(l.settings.trustedProxies.empty());
  auto proxies = load({"-domain", "d", "-tokens", "t", "-trusted-proxies", "127.0.0.1, ::1"});
  ASSERT_EQ(proxies.outcome, startOutcome::ok) << proxies.err;
  ASSERT_EQ(proxies.settings.trustedProxies.size(), 2u);
  EXPECT_EQ(proxies.settings.trustedProxies[1].text(), "::1/128");
}

TEST(ServerSettings, OutcomesOfBadCommandLines) {
  EXPECT_EQ(load({"-h"}).outcome, startOutcome::help);
  EXPECT_NE(load({"--help"}).err.find("-ping-interval"), std::string::npos);
  EXPECT_EQ(load({"-nope"}).outcome, startOutcome::badFlags);
  EXPECT_EQ(load({"-domain", "d", "-tokens", "t", "extra"}).outcome, startOutcome::badFlags);

  struct {
    std::vector<std::string> args;
    std::string message;
  } bad[] = {
      {{"-tokens", "t"}, "missing -domain"},
      {{"-domain", "d"}, "missing -tokens"},
      {{"-domain", "d", "-tokens", "t", "-max-body", "lots"}, "-max-body: bad size"},
      {{"-domain", "d", "-tokens", "t", "-ping-interval", "0s"}, "must be more than zero"},
      {{"-domain", "d", "-tokens", "t", "-public-listen", "8080"}, "-public-listen: bad address"},
      {{"-domain", "d", "-tokens", "t", "-tls-cert", "c"}, "go together"},
      {{"-config", "/nonexistent/pelorin.conf"}, "cannot read config file"},
      {{"-domain", "d", "-tokens", "t", "-trusted-proxies", "127.0.0.1,nginx"},
       "-trusted-proxies: bad address block \"nginx\""},
  };
  for (const auto& c : bad) {
    auto l = load(c.args);
    EXPECT_EQ(l.outcome, startOutcome::badConfig) << c.message;
    EXPECT_NE(l.err.find(c.message), std::string::npos) << l.err;
    EXPECT_EQ(std::count(l.err.begin(), l.err.end(), '\n'), 1) << l.err;
  }
}

TEST(ServerSettings, ConfigFileGivesValuesThatFlagsOverride) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("pelorin-server-settings-" + std::to_string(::getpid()) + ".conf");
  {
    std::ofstream f(path);
    f << "# comment\n\ndomain = tunnel.example.com\ntokens = \"/etc/pelorin/tokens\"  # quoted\n"
         "public-listen = 0.0.0.0:80\nrequest-timeout = 5s\n";
  }
  auto l = load({"-config", path.string(), "-request-timeout", "7s"});
  std::filesystem::remove(path);
  ASSERT_EQ(l.outcome, startOutcome::ok) << l.err;
  EXPECT_EQ(l.settings.domain, "tunnel.example.com");
  EXPECT_EQ(l.settings.tokensFile, "/etc/pelorin/tokens");
  EXPECT_EQ(l.settings.publicListen, "0.0.0.0:80");
  EXPECT_EQ(l.settings.requestTimeout, 7s);
}

TEST(ServerSettings, ConfigTextSyntax) {
  auto ok = server::parseConfigText("a = 1\n  b=two words  \nc = \"x # y\" # c\nd = v # note\n");
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(*ok, (std::map<std::string, std::string>{
                     {"a", "1"}, {"b", "two words"}, {"c", "x # y"}, {"d", "v"}}));
  struct {
    const char* text;
    const char* error;
  } bad[] = {
      {"a 1\n", "line 1: expected key = value"},
      {"\n= 1\n", "line 2: missing key"},
      {"a = \"open\n", "line 1: unterminated"},
      {"a = \"x\" y\n", "line 1: unexpected text"},
      {"a = 1\na = 2\n", "line 2: key \"a\" given twice"},
      {"[section]\n", "line 1: expected key = value"},
  };
  for (const auto& c : bad) {
    auto r = server::parseConfigText(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text.find(c.error), 0u) << r.error().text;
  }
}

TEST(ServerSettings, DurationsSizesAndAddresses) {
  EXPECT_EQ(server::parseDuration("60s").value(), 60s);
  EXPECT_EQ(server::parseDuration("250ms").value(), 250ms);
  EXPECT_EQ(server::parseDuration("2m").value(), 120s);
  EXPECT_EQ(server::parseDuration("0.5").value(), 500ms);
  for (auto bad : {"", "s", "10 s", "5d", "-1s", "1.2.3s"})
    EXPECT_FALSE(server::parseDuration(bad)) << bad;

  EXPECT_EQ(server::parseSize("32MiB").value(), 32u << 20);
  EXPECT_EQ(server::parseSize("64k").value(), 64u << 10);
  EXPECT_EQ(server::parseSize("10MB").value(), 10'000'000u);
  EXPECT_EQ(server::parseSize("123").value(), 123u);
  for (auto bad : {"", "MiB", "1.5MiB", "1 TB", "99999999999999999999"})
    EXPECT_FALSE(server::parseSize(bad)) << bad;

  auto v6 = server::parseListenAddress("[::1]:7000");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, 7000);
  EXPECT_EQ(server::parseListenAddress("0.0.0.0:0")->port, 0);
  for (auto bad : {"7000", ":7000", "::1:7000", "h:", "h:70000", "[::1]7000"})
    EXPECT_FALSE(server::parseListenAddress(bad)) << bad;
}

}  // namespace
