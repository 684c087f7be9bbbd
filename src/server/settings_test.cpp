#include "server/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "server/body_budget.h"

namespace {

using namespace std::chrono_literals;
using server::startOutcome;

struct loaded {
  startOutcome outcome;
  server::serverSettings settings;
  std::string out, err;
};

loaded load(std::vector<std::string> args) {
  loaded l;
  std::ostringstream out, err;
  l.outcome = server::loadSettings(args, l.settings, out, err);
  l.out = out.str();
  l.err = err.str();
  return l;
}

// A config file for one test, removed at its end.
struct configFile {
  std::filesystem::path path;
  explicit configFile(std::string_view content) {
    static int n = 0;
    path = std::filesystem::temp_directory_path() /
           ("pelorin-server-settings-" + std::to_string(::getpid()) + "-" + std::to_string(++n) +
            ".conf");
    std::ofstream(path) << content;
  }
  ~configFile() { std::filesystem::remove(path); }
};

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
  EXPECT_EQ(l.settings.threads, 0u);
  EXPECT_EQ(l.settings.bodyMemory, server::defaultBodyMemory());
  EXPECT_EQ(l.settings.streamWindow, 262144u);
  EXPECT_FALSE(l.settings.maxStreamBody);

  auto set = load({"-domain", "d", "-tokens", "t", "-threads", "3", "-access-log", "",
                   "-stream-window", "1024", "-max-stream-body", "2GiB"});
  ASSERT_EQ(set.outcome, startOutcome::ok) << set.err;
  EXPECT_EQ(set.settings.threads, 3u);
  EXPECT_EQ(set.settings.streamWindow, 1024u);
  EXPECT_EQ(set.settings.maxStreamBody, std::uint64_t{2} << 30);
  EXPECT_EQ(set.settings.accessLog, "");  // none

  EXPECT_TRUE(l.settings.trustedProxies.empty());
  auto proxies = load({"-domain", "d", "-tokens", "t", "-trusted-proxies", "127.0.0.1, ::1"});
  ASSERT_EQ(proxies.outcome, startOutcome::ok) << proxies.err;
  ASSERT_EQ(proxies.settings.trustedProxies.size(), 2u);
  EXPECT_EQ(proxies.settings.trustedProxies[1].text(), "::1/128");
}

TEST(ServerSettings, HelpAndVersionGoToStandardOutput) {
  for (auto flag : {"-h", "--help", "-help"}) {
    auto l = load({flag});
    EXPECT_EQ(l.outcome, startOutcome::help);
    EXPECT_EQ(l.out.find("Usage: pelorin-server -domain DOMAIN -tokens FILE [flags]\n"), 0u);
    EXPECT_NE(l.out.find("-ping-interval"), std::string::npos);
    EXPECT_NE(l.out.find("-threads"), std::string::npos);
    EXPECT_EQ(l.err, "");
  }
  for (auto flag : {"-version", "--version"}) {
    auto l = load({flag});
    EXPECT_EQ(l.outcome, startOutcome::version);
    EXPECT_TRUE(l.out.starts_with("pelorin-server ")) << l.out;
    EXPECT_NE(l.out.find_first_of("0123456789"), std::string::npos) << l.out;
    EXPECT_EQ(std::count(l.out.begin(), l.out.end(), '\n'), 1);
    EXPECT_EQ(l.err, "");
  }
  // After an error the usage goes with it, to the error stream.
  auto bad = load({"-nope"});
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("Usage: pelorin-server"), std::string::npos);
}

TEST(ServerSettings, OutcomesOfBadCommandLines) {
  EXPECT_EQ(load({"-nope"}).outcome, startOutcome::badFlags);
  EXPECT_EQ(load({"-domain", "d", "-tokens", "t", "extra"}).outcome, startOutcome::badFlags);

  struct {
    std::vector<std::string> args;
    std::string message;
  } bad[] = {
      {{"-domain", "d", "-tokens", "t", "-max-body", "lots"}, "-max-body: bad size"},
      {{"-domain", "d", "-tokens", "t", "-body-memory", "512KiB"}, "-body-memory: must be at"},
      {{"-domain", "d", "-tokens", "t", "-max-stream-body", "lots"}, "-max-stream-body: bad size"},
      {{"-domain", "d", "-tokens", "t", "-stream-window", "1023"}, "-stream-window: \"1023\" is"},
      {{"-domain", "d", "-tokens", "t", "-stream-window", "2147483648"}, "from 1024 to 2147483647"},
      {{"-domain", "d", "-tokens", "t", "-threads", "0"}, "-threads: \"0\" is not a whole"},
      {{"-domain", "d", "-tokens", "t", "-threads", "2x"}, "-threads: \"2x\" is not a whole"},
      {{"-domain", "d", "-tokens", "t", "-ping-interval", "0s"}, "must be more than zero"},
      {{"-domain", "d", "-tokens", "t", "-public-listen", "8080"}, "-public-listen: bad address"},
      {{"-domain", "d", "-tokens", "t", "-tls-cert", "c"}, "go together"},
      {{"-domain", "d", "-tokens", "t", "-public-tls-key", "k"}, "one key for each certificate"},
      {{"-domain", "d", "-tokens", "t", "-public-tls-cert", "c", "-public-tls-key", "k",
        "-redirect-listen", "80"},
       "-redirect-listen: bad address"},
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

  // A missing required setting: the error, the usage line and where to read more.
  struct {
    std::vector<std::string> args;
    std::string message;
  } missing[] = {
      {{}, "pelorin-server: missing -domain"},
      {{"-tokens", "t"}, "pelorin-server: missing -domain"},
      {{"-domain", "d", "-tokens", " "}, "pelorin-server: missing -tokens"},
  };
  for (const auto& c : missing) {
    auto l = load(c.args);
    EXPECT_EQ(l.outcome, startOutcome::badConfig);
    EXPECT_EQ(l.err.find(c.message), 0u) << l.err;
    EXPECT_NE(l.err.find("\nUsage: pelorin-server -domain DOMAIN -tokens FILE [flags]\n"),
              std::string::npos)
        << l.err;
    EXPECT_NE(l.err.find("pelorin-server --help"), std::string::npos) << l.err;
    EXPECT_EQ(l.out, "");
  }
}

// Whatever is wrong in the config file is reported as FILE:LINE: and what, as one line; a
// bad value overridden on the command line does no harm, and a bad flag value is the flag's.
TEST(ServerSettings, ConfigFileErrorsNameFileAndLine) {
  struct {
    const char* content;
    std::vector<std::string> flags;
    std::string error;  // after "FILE:"; empty: loads
  } cases[] = {
      {"domain = d\ntokens = t\nmax-body = lots\n", {}, "3: max-body: bad size \"lots\""},
      {"domain = d\n\n# note\nping-interval = 0s\ntokens = t\n", {}, "4: ping-interval: must be"},
      {"domain = d\ntokens = t\nthreads = many\n", {}, "3: threads: \"many\" is not"},
      {"domain = d\n\nbogus = 1\ntokens = t\nabc = 2\n", {}, "3: unknown key \"bogus\""},
      {"domain = d\nconfig = other\n", {}, "2: unknown key \"config\""},
      {"domain = d\ntokens\n", {}, "2: expected key = value"},
      {"domain = d\ntokens = t\ndomain = e\n",
       {},
       "3: key \"domain\" given twice (first on line 1)"},
      {"domain = d\ntokens = t\nmax-body = lots\n", {"-max-body", "1MiB"}, ""},
  };
  for (const auto& c : cases) {
    configFile file(c.content);
    std::vector<std::string> args = {"-config", file.path.string()};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto l = load(args);
    if (c.error.empty()) {
      EXPECT_EQ(l.outcome, startOutcome::ok) << l.err;
      continue;
    }
    EXPECT_EQ(l.outcome, startOutcome::badConfig) << c.content;
    EXPECT_EQ(l.err.find("pelorin-server: " + file.path.string() + ":" + c.error), 0u) << l.err;
    EXPECT_EQ(std::count(l.err.begin(), l.err.end(), '\n'), 1) << l.err;
  }
  // The same bad value given as a flag is the flag's error, not the file's.
  configFile file("domain = d\ntokens = t\n");
  auto l = load({"-config", file.path.string(), "-max-body", "lots"});
  EXPECT_EQ(l.err.find("pelorin-server: -max-body: bad size"), 0u) << l.err;
}

TEST(ServerSettings, CertificateListsAndOnePort) {
  auto l = load({"-domain", "d", "-tokens", "t", "-public-tls-cert", "a.pem, b.pem",
                 "-public-tls-key", "a.key,b.key", "-redirect-listen", "0.0.0.0:80"});
  ASSERT_EQ(l.outcome, startOutcome::ok) << l.err;
  EXPECT_EQ(l.settings.publicTlsCerts, (std::vector<std::string>{"a.pem", "b.pem"}));
  EXPECT_EQ(l.settings.publicTlsKeys, (std::vector<std::string>{"a.key", "b.key"}));
  EXPECT_FALSE(l.settings.onePort);

  // One port when both addresses name one socket; port 0 asks for two free ports.
  struct {
    std::string tunnel, pub;
    bool onePort;
  } cases[] = {{"127.0.0.1:8443", "127.0.0.1:8443", true},
               {"localhost:8443", "127.0.0.1:8443", true},
               {"[::]:443", "[::]:443", true},
               {"127.0.0.1:8443", "127.0.0.1:8444", false},
               {"127.0.0.1:0", "127.0.0.1:0", false}};
  for (const auto& c : cases) {
    auto one =
        load({"-domain", "d", "-tokens", "t", "-tunnel-listen", c.tunnel, "-public-listen", c.pub});
    ASSERT_EQ(one.outcome, startOutcome::ok) << one.err;
    EXPECT_EQ(one.settings.onePort, c.onePort) << c.tunnel << " " << c.pub;
  }
}

TEST(ServerSettings, ConfigFileGivesValuesThatFlagsOverride) {
  configFile file(
      "# comment\n\ndomain = tunnel.example.com\ntokens = \"/etc/pelorin/tokens\"  # quoted\n"
      "public-listen = 0.0.0.0:80\nrequest-timeout = 5s\naccess-log = \"\"\nthreads = 2\n");
  auto l = load({"-config", file.path.string(), "-request-timeout", "7s"});
  ASSERT_EQ(l.outcome, startOutcome::ok) << l.err;
  EXPECT_EQ(l.settings.domain, "tunnel.example.com");
  EXPECT_EQ(l.settings.tokensFile, "/etc/pelorin/tokens");
  EXPECT_EQ(l.settings.publicListen, "0.0.0.0:80");
  EXPECT_EQ(l.settings.requestTimeout, 7s);
  EXPECT_EQ(l.settings.accessLog, "");
  EXPECT_EQ(l.settings.threads, 2u);
}

TEST(ServerSettings, ConfigTextSyntax) {
  auto ok =
      server::parseConfigText("a = 1\n  b=two words  \nc = \"x # y\" # c\n\nd = v # note\n", "f");
  ASSERT_TRUE(ok) << ok.error().text;
  std::map<std::string, std::pair<std::string, int>> seen;
  for (const auto& [key, v] : *ok) seen[key] = {v.value, v.line};
  EXPECT_EQ(seen,
            (std::map<std::string, std::pair<std::string, int>>{
                {"a", {"1", 1}}, {"b", {"two words", 2}}, {"c", {"x # y", 3}}, {"d", {"v", 5}}}));
  struct {
    const char* text;
    const char* error;
  } bad[] = {
      {"a 1\n", "f:1: expected key = value"},
      {"\n= 1\n", "f:2: missing key"},
      {"a = \"open\n", "f:1: unterminated"},
      {"a = \"x\" y\n", "f:1: unexpected text"},
      {"a = 1\na = 2\n", "f:2: key \"a\" given twice"},
      {"[section]\n", "f:1: expected key = value"},
  };
  for (const auto& c : bad) {
    auto r = server::parseConfigText(c.text, "f");
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text.find(c.error), 0u) << r.error().text;
  }
}

TEST(ServerSettings, DurationsSizesAndAddresses) {
  EXPECT_EQ(server::parseDuration("60s").value(), 60s);
  EXPECT_EQ(server::parseDuration("250ms").value(), 250ms);
  EXPECT_EQ(server::parseDuration("2m").value(), 120s);
  EXPECT_EQ(server::parseDuration("0.5").value(), 500ms);
  // "10 s" fails for its space, "5d" for its unit and "1.2.3s" for its second dot.
  for (auto bad : {"", "s", "10 s", "5d", "-1s", "1.2.3s"})
    EXPECT_FALSE(server::parseDuration(bad)) << bad;

  EXPECT_EQ(server::parseSize("32MiB").value(), 32u << 20);
  EXPECT_EQ(server::parseSize("64k").value(), 64u << 10);
  EXPECT_EQ(server::parseSize("10MB").value(), 10'000'000u);
  EXPECT_EQ(server::parseSize("123").value(), 123u);
  // "1.5MiB" reads as 1 with the unit ".5MiB", which is not in the table; the last number does not
  // fit in 64 bits.
  for (auto bad : {"", "MiB", "1.5MiB", "1 TB", "99999999999999999999"})
    EXPECT_FALSE(server::parseSize(bad)) << bad;

  auto v6 = server::parseListenAddress("[::1]:7000");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, 7000);
  EXPECT_EQ(server::parseListenAddress("0.0.0.0:0")->port, 0);
  // In "[::1]7000" the last colon lies inside the brackets, which leaves "[:" as the host.
  for (auto bad : {"7000", ":7000", "::1:7000", "h:", "h:70000", "[::1]7000"})
    EXPECT_FALSE(server::parseListenAddress(bad)) << bad;
}

}  // namespace
