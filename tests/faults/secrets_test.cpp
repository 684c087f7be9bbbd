// Secrets under failure, with the debug dashboard (the one place errors are shown), every
// byte drawn on it and standard error recorded: the token never appears in an error, a
// proxy's password never appears, a password in the local URL shows as "***", and wss
// refuses a certificate it must not trust. The fault matrix runs in this mode too and
// searches its output for the token.

#include <gtest/gtest.h>

#include "faults/fault_rig.h"
#include "faults/parallel.h"
#include "peers/proxies.h"
#include "peers/test_certs.h"
#include "support/ports.h"

namespace faults {
namespace {

using testing_support::testCertificates;
using testing_support::testTunnelServer;

constexpr std::string_view proxyPassword = "proxy-pw-5e1b";
constexpr std::string_view localPassword = "pa55word-77";

std::string refusingPort() {
  return std::to_string(testing_support::unusedLoopbackPort());
}

// A session that cannot come up: the reason is shown and nothing of the secrets.
void expectFailureShownWithoutSecrets(faultRig::options opts, const std::string& reason) {
  SCOPED_TRACE(opts.serverURL);
  opts.dashboard = true;
  faultRig rig(opts);
  EXPECT_TRUE(rig.waitForDrawn("Last error: " + reason, 10s)) << rig.dashboard().screenText();
  EXPECT_TRUE(rig.alive());
  std::string shown = rig.allOutput();
  EXPECT_EQ(shown.find(secretToken), std::string::npos) << shown;
  EXPECT_EQ(shown.find(proxyPassword), std::string::npos) << shown;
}

TEST(Secrets, FailedConnectionsShowNeitherTokenNorProxyPassword) {
  testing_support::testConnectProxy connect(1, "me:other");
  testing_support::testSocks5Proxy socks(1, "me", "other");
  std::string userinfo = "me:" + std::string(proxyPassword);
  std::string viaName = "ws://tunnel.test:" + refusingPort();
  inParallel({
      [] {
        expectFailureShownWithoutSecrets({.serverURL = "ws://127.0.0.1:abc"},
                                         "parse \"ws://127.0.0.1:abc/connect\"");
      },
      [] {
        std::string port = refusingPort();
        expectFailureShownWithoutSecrets({.serverURL = "ws://127.0.0.1:" + port},
                                         "dial tcp 127.0.0.1:" + port);
      },
      [] {
        expectFailureShownWithoutSecrets({.serverURL = "http://127.0.0.1:1"},
                                         "malformed ws or wss URL");
      },
      [&] {
        expectFailureShownWithoutSecrets(
            {.serverURL = viaName, .env = {{"HTTP_PROXY", connect.url(userinfo)}}},
            "proxy: CONNECT answered 407");
      },
      [&] {
        expectFailureShownWithoutSecrets(
            {.serverURL = viaName, .env = {{"HTTP_PROXY", socks.url(userinfo)}}},
            "socks5: user name and password refused");
      },
      [&] {
        expectFailureShownWithoutSecrets(
            {.serverURL = viaName,
             .env = {{"HTTP_PROXY", "http://" + userinfo + "@127.0.0.1:" + refusingPort()}}},
            "");
      },
  });
}

TEST(Secrets, WssRefusesCertificatesItMustNotTrust) {
  testCertificates certs, otherAuthority;
  ASSERT_TRUE(certs.ok && otherAuthority.ok);
  std::string expiredCert, expiredKey;
  ASSERT_TRUE(certs.makeExpired(expiredCert, expiredKey));
  struct refusal {
    std::string name, cert, key, trusted;
  };
  std::vector<refusal> refusals = {
      {"signed by an authority not trusted", certs.certFile, certs.keyFile, otherAuthority.caFile},
      {"expired", expiredCert, expiredKey, certs.caFile},
      {"for another host", certs.wrongCertFile, certs.wrongKeyFile, certs.caFile},
  };
  std::vector<std::function<void()>> cases;
  for (const auto& r : refusals) {
    cases.push_back([r] {
      SCOPED_TRACE(r.name);
      testTunnelServer tls({.tls = true, .certFile = r.cert, .keyFile = r.key});
      faultRig rig(
          {.dashboard = true, .serverURL = tls.url(), .env = {{"SSL_CERT_FILE", r.trusted}}});
      EXPECT_TRUE(tls.waitTlsFailures(1, 10s));
      EXPECT_TRUE(rig.waitForDrawn("Last error: tls: ", 10s)) << rig.dashboard().screenText();
      EXPECT_FALSE(tls.accept(0ms)) << "an upgrade went over a refused certificate";
      EXPECT_TRUE(rig.alive());
      EXPECT_EQ(rig.allOutput().find(secretToken), std::string::npos);
    });
  }
  // The same client trusts the right certificate, so the refusals are the certificates'.
  cases.push_back([&certs] {
    testTunnelServer tls({.tls = true, .certFile = certs.certFile, .keyFile = certs.keyFile});
    faultRig rig({.serverURL = tls.url(), .env = {{"SSL_CERT_FILE", certs.caFile}}});
    EXPECT_TRUE(tls.accept(10s));
  });
  inParallel(cases);
}

TEST(Secrets, ALocalPasswordShowsAsStarsInFailureTexts) {
  std::string port = refusingPort();
  faultRig rig({.dashboard = true,
                .local = "http://user:" + std::string(localPassword) + "@127.0.0.1:" + port});
  auto peer = rig.nextSession();
  ASSERT_TRUE(peer);
  auto a = rig.ask(*peer, "1", "/x?q=1");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 502);
  ASSERT_TRUE(a->error);
  EXPECT_TRUE(a->error->starts_with("Get \"http://user:***@127.0.0.1:" + port + "/x?q=1\": "))
      << *a->error;
  rig.waitForCounters({1, 0, 1});
  EXPECT_EQ(rig.allAnswers().find(localPassword), std::string::npos);
}

// The dashboard's Forwarding line, the bad-local-target message and the redirect-limit text
// show a password in a URL as ***.
TEST(Secrets, ALocalPasswordNeverShowsInTheClear) {
  std::string userinfo = "user:" + std::string(localPassword);
  {
    faultRig rig({.dashboard = true, .local = "http://" + userinfo + "@127.0.0.1:1"});
    EXPECT_TRUE(rig.waitForScreen("http://user:***@127.0.0.1:1")) << rig.dashboard().screenText();
    EXPECT_EQ(rig.allOutput().find(localPassword), std::string::npos);
  }
  {
    auto run =
        testing_support::runPelorin({"-server", "ws://127.0.0.1:1", "-token", "t", "-subdomain",
                                     "x", "-local", "http://" + userinfo + "@127.0.0.1:bad port"});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.starts_with("bad local target: ")) << run.err;
    EXPECT_NE(run.err.find("***"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(localPassword), std::string::npos) << run.err;
  }
  {
    faultRig rig;
    std::string loop = "http://u:" + std::string(localPassword) +
                       "@127.0.0.1:" + std::to_string(rig.app.port()) + "/loop";
    rig.app.route("/loop", peers::localApp::redirect(302, loop));
    auto peer = rig.nextSession();
    ASSERT_TRUE(peer);
    auto a = rig.ask(*peer, "1", "/loop");
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->error);
    EXPECT_TRUE(a->error->ends_with("stopped after 10 redirects")) << *a->error;
    EXPECT_EQ(a->error->find(localPassword), std::string::npos) << *a->error;
  }
}

}  // namespace
}  // namespace faults
