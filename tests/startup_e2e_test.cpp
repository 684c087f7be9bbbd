// The command line as a user meets it: messages, usage text, exit statuses and plain mode.

#include <gtest/gtest.h>

#include <csignal>

#include "peers/tunnel_server.h"
#include "support/child_process.h"
#include "support/ports.h"

namespace {

using namespace testing_support;
using strings = std::vector<std::string>;

std::string expectedUsage(const std::string& serverDefault = PELORIN_DEFAULT_SERVER) {
  return "pelorin exposes a local web app through " PELORIN_BASE_DOMAIN
         ".\n"
         "\n"
         "Usage:\n"
         "  pelorin <port>\n"
         "  pelorin 8000\n"
         "  pelorin --subdomain api 3000\n"
         "  pelorin --local http://127.0.0.1:5173\n"
         "  pelorin --plain 8000\n"
         "  pelorin --debug 8000\n"
         "\n"
         "Flags:\n"
         "  -debug\n"
         "    \tshow connection errors in dashboard\n"
         "  -domain string\n"
         "    \tbase domain for display (default \"" PELORIN_BASE_DOMAIN
         "\")\n"
         "  -local string\n"
         "    \tlocal app URL, e.g. http://127.0.0.1:3000\n"
         "  -plain\n"
         "    \tprint only the public URL without dashboard\n"
         "  -secret string\n"
         "    \tsecret used for deterministic random subdomain\n"
         "  -server string\n"
         "    \tserver websocket base URL (default \"" +
         serverDefault +
         "\")\n"
         "  -subdomain string\n"
         "    \tfixed subdomain; auto-generated when empty\n"
         "  -token string\n"
         "    \tauth token\n";
}

std::string refusingServer() {
  return "ws://127.0.0.1:" + std::to_string(unusedLoopbackPort());
}

TEST(Startup, HelpAndRejectedCommandLines) {
  const struct {
    strings args;
    int status;
    std::string message;  // the line before the usage text
  } cases[] = {
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-help=x", "3000"}, 0, ""},
      {{}, 2, ""},  // no local target, even without a token
      {{"---x"}, 2, "bad flag syntax: ---x\n"},
      {{"--colour=red", "3000"}, 2, "flag provided but not defined: -colour\n"},
      {{"-3000"}, 2, "flag provided but not defined: -3000\n"},
      {{"-token", "t", "-server"}, 2, "flag needs an argument: -server\n"},
      {{"-plain=yes", "3000"}, 2, "invalid boolean value \"yes\" for -plain: parse error\n"},
  };
  for (const auto& c : cases) {
    auto run = runPelorin(c.args);
    EXPECT_EQ(run.status, c.status) << (c.args.empty() ? "(none)" : c.args[0]);
    EXPECT_EQ(run.err, c.message + expectedUsage());
    EXPECT_EQ(run.out, "");
  }
}

TEST(Startup, ListingShowsEnvironmentDefaultsButNoSecrets) {
  childProcess::options opts;
  opts.env = {{"PELORIN_SERVER", "ws://example.test:7000"},
              {"PELORIN_TOKEN", "tok-123"},
              {"PELORIN_SECRET", "sec-456"},
              {"PELORIN_DEBUG", "1"}};
  auto run = runPelorin({"-h"}, opts);
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.err.find("  -debug\n    \tshow connection errors in dashboard (default true)\n"),
            std::string::npos);
  EXPECT_NE(run.err.find("(default \"ws://example.test:7000\")"), std::string::npos);
  EXPECT_EQ(run.err.find("tok-123"), std::string::npos);
  EXPECT_EQ(run.err.find("sec-456"), std::string::npos);
}

TEST(Startup, ConfigurationFailures) {
  const std::string server = refusingServer();
  const struct {
    strings args;
    std::string err;
  } cases[] = {
      {{"3000"}, "missing server or token\n"},
      {{"-server=", "-token", "t", "3000"}, "missing server or token\n"},
      {{"-server", server, "-token", "t", "-subdomain", "s", "+3000"},
       "bad local target: \"http://127.0.0.1:+3000\"\n"},
      {{"-server", server, "-token", "t", "-subdomain", "s", "--", "-3000"},
       "bad local target: \"http://127.0.0.1:-3000\"\n"},
      {{"-server", server, "-token", "t", "-subdomain", "s", "-local", "127.0.0.1:3000", "8000"},
       "bad local target: \"127.0.0.1:3000\"\n"},
      {{"-server", server, "-token", "t", "-subdomain", "s", "-local", "localhost:3000"},
       "bad local target: \"localhost:3000\"\n"},
      {{"-server", server, "-token", "t", "-subdomain", "s", "-local", "http://h/\x01"},
       "bad local target: \"http://h/\\x01\"\n"},
      {{"-server", server, "-token", "t", "-subdomain", "s", "http://u:s3cret@127.0.0.1:+3000"},
       "bad local target: \"http://u:***@127.0.0.1:+3000\"\n"},
  };
  for (const auto& c : cases) {
    auto run = runPelorin(c.args);
    EXPECT_EQ(run.status, 1) << c.err;
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
}

// Plain mode writes exactly the public URL, at once, and nothing more on either stream.
TEST(Startup, PlainModePrintsOnlyThePublicURL) {
  const struct {
    strings args;
    std::string url;
  } cases[] = {
      {{"-subdomain", "k3f9a01c", "-domain", "example.test", "3000"},
       "https://k3f9a01c.example.test\n"},
      {{"-subdomain", "k3f9a01c", "-domain", "", "http://localhost:5173"}, "https://k3f9a01c.\n"},
  };
  for (const auto& c : cases) {
    strings args = {pelorinBinary(), "-plain", "-server", refusingServer(), "-token", "t"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    childProcess child(args);
    ASSERT_TRUE(child.waitForOut("\n", 5s)) << child.err();
    // Give it time to fail a connection or two; it must stay quiet and keep running.
    EXPECT_FALSE(child.wait(4s)) << "the program ended: " << child.err();
    EXPECT_EQ(child.out(), c.url);
    EXPECT_EQ(child.err(), "");
  }
}

// With -debug, plain mode tells a failed attempt from success: one line each, the dashboard's
// debug line, token left out. Without it, plain mode stays silent.
TEST(Startup, PlainDebugWritesEachFailedAttempt) {
  testTunnelServer debugServer, quietServer;
  debugServer.refuseWith(401);
  quietServer.refuseWith(401);
  auto client = [](const testTunnelServer& server, bool debug) {
    strings args = {pelorinBinary(), "-plain",       "-server",    server.url(),
                    "-token",        "sekrit-token", "-subdomain", "demo"};
    if (debug) args.push_back("-debug");
    args.push_back("3000");
    return std::make_unique<childProcess>(args);
  };
  auto debug = client(debugServer, true);
  auto quiet = client(quietServer, false);
  // A second attempt means the first one's failure has been dealt with in full.
  for (auto* server : {&debugServer, &quietServer}) {
    ASSERT_TRUE(server->nextAttempt(5s));
    ASSERT_TRUE(server->nextAttempt(10s));
  }
  ASSERT_TRUE(debug->waitForErr("\n", 5s));
  const std::string line = "Last error: websocket: bad handshake\n";
  const std::string err = debug->err();
  // One line for the first attempt, and perhaps already one for the second.
  EXPECT_TRUE(err == line || err == line + line) << err;
  EXPECT_EQ(debug->out(), "https://demo." PELORIN_BASE_DOMAIN "\n");
  EXPECT_EQ(quiet->err(), "");
  EXPECT_EQ(quiet->out(), "https://demo." PELORIN_BASE_DOMAIN "\n");
}

TEST(Startup, TokenFromTheEnvironment) {
  childProcess::options opts;
  opts.env = {{"PELORIN_TOKEN", "t"}, {"PELORIN_SUBDOMAIN", "envsub"}};
  childProcess child({pelorinBinary(), "-plain", "-server", refusingServer(), "8000"}, opts);
  ASSERT_TRUE(child.waitForOut("\n", 5s)) << child.err();
  EXPECT_EQ(child.out(), "https://envsub." PELORIN_BASE_DOMAIN "\n");
}

}  // namespace
