// pelorin-server's own TLS for visitors: certificates chosen by name, replaced on SIGHUP under
// running downloads, the plain-HTTP redirect listener, and one port for both sides.

#include <gtest/gtest.h>

#include <charconv>
#include <csignal>
#include <filesystem>

#include "peers/local_app.h"
#include "peers/test_certs.h"
#include "server/server_harness.h"
#include "server/tls_visitor.h"
#include "support/ports.h"

namespace {

using namespace server_tests;
using testing_support::childProcess;

// The port on the log line that starts with prefix ("redirect listener on http://").
int loggedPort(const std::string& log, std::string_view prefix) {
  auto at = log.find(prefix);
  if (at == std::string::npos) return 0;
  at = log.find("127.0.0.1:", at);
  int port = 0;
  if (at != std::string::npos) std::from_chars(log.data() + at + 10, log.data() + log.size(), port);
  return port;
}

// Replaces a file the way a deploy hook should: written beside, then renamed over it.
void replaceFile(const std::string& from, const std::string& to) {
  std::filesystem::copy_file(from, to + ".new", std::filesystem::copy_options::overwrite_existing);
  std::filesystem::rename(to + ".new", to);
}

// A test authority with a certificate for the base domain and every subdomain (and the
// loopback address, for visitors that send no name), and one for another name.
struct ServerTls : ::testing::Test {
  testing_support::testCertificates certs;
  std::string wildCert, wildKey, otherCert, otherKey;
  peers::localApp app;
  std::unique_ptr<serverProcess> server;
  std::unique_ptr<childProcess> client;

  void SetUp() override {
    ASSERT_TRUE(certs.ok);
    ASSERT_TRUE(
        certs.make("wild", "DNS:t.example,DNS:*.t.example,IP:127.0.0.1", wildCert, wildKey));
    ASSERT_TRUE(certs.make("other", "DNS:other.test", otherCert, otherKey));
  }

  void startWithClient(std::vector<std::string> flags) {
    server = std::make_unique<serverProcess>("good\n", std::move(flags));
    ASSERT_TRUE(server->started()) << server->log();
    client = startClient(*server, "good", "demo", app.url());
    ASSERT_TRUE(server->waitForLog("tunnel online: demo")) << server->log() << client->err();
  }
};

TEST_F(ServerTls, VisitorsGetTheCertificateForTheNameTheyAsk) {
  const std::string wildSerial = certificateSerial(wildCert);
  const std::string otherSerial = certificateSerial(otherCert);
  ASSERT_FALSE(wildSerial.empty());
  ASSERT_NE(wildSerial, otherSerial);
  startWithClient({"-public-tls-cert", wildCert + "," + otherCert, "-public-tls-key",
                   wildKey + "," + otherKey});
  EXPECT_TRUE(server->waitForLog("public listener on https://"));
  EXPECT_TRUE(server->waitForLog("-public-tls-cert: t.example, *.t.example until "));
  app.route("/where", peers::localApp::text(200, "here"));

  // The wildcard serves a subdomain and the base domain; another name gets its own; no
  // name gets the first. Each handshake checks the certificate against the name.
  struct {
    std::string sni, serial;
  } names[] = {{"demo.t.example", wildSerial},
               {"t.example", wildSerial},
               {"other.test", otherSerial},
               {"", wildSerial}};
  for (const auto& n : names) {
    tlsVisitor v(server->publicPort(), n.sni, certs.caFile);
    ASSERT_TRUE(v.connected()) << n.sni << ": " << v.error();
    EXPECT_EQ(v.serial(), n.serial) << n.sni;
  }

  // A request over HTTPS reaches the app, which learns that the visitor used HTTPS.
  tlsVisitor v(server->publicPort(), "demo.t.example", certs.caFile);
  ASSERT_TRUE(v.send(requestText("GET", "/where", "demo.t.example")));
  auto a = v.read();
  ASSERT_TRUE(a) << server->log();
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "here");
  ASSERT_EQ(app.requests().size(), 1u);
  EXPECT_EQ(app.requests()[0].header("X-Forwarded-Proto"), "https");
  // Keep-alive over TLS: a second request on the same connection.
  ASSERT_TRUE(v.send(requestText("GET", "/where", "demo.t.example")));
  a = v.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);

  // Suites without forward secrecy or an AEAD are refused, though OpenSSL's defaults allow them.
  tlsVisitor legacy(server->publicPort(), "demo.t.example", certs.caFile, "ECDHE-ECDSA-AES128-SHA");
  EXPECT_FALSE(legacy.connected());
  tlsVisitor modern(server->publicPort(), "demo.t.example", certs.caFile,
                    "ECDHE-ECDSA-AES128-GCM-SHA256");
  EXPECT_TRUE(modern.connected()) << modern.error();
}

TEST_F(ServerTls, ACertificateReplacedOnSighupServesNewConnectionsWhileOldOnesFinish) {
  std::string nextCert, nextKey;
  ASSERT_TRUE(certs.make("next", "DNS:t.example,DNS:*.t.example", nextCert, nextKey));
  const std::string live = certs.dir + "/live";
  replaceFile(wildCert, live + ".pem");
  replaceFile(wildKey, live + ".key");
  startWithClient({"-public-tls-cert", live + ".pem", "-public-tls-key", live + ".key"});
  const std::string body(24 << 20, 'd');  // more than the socket buffers hold
  app.route("/download", peers::localApp::text(200, body));

  tlsVisitor downloading(server->publicPort(), "demo.t.example", certs.caFile);
  ASSERT_TRUE(downloading.connected()) << downloading.error();
  const std::string oldSerial = downloading.serial();
  ASSERT_TRUE(downloading.send(requestText("GET", "/download", "demo.t.example")));
  ASSERT_TRUE(downloading.answerBegun()) << server->log();

  replaceFile(nextCert, live + ".pem");
  replaceFile(nextKey, live + ".key");
  server->process().signal(SIGHUP);
  ASSERT_TRUE(server->waitForLog("-public-tls-cert reloaded: ")) << server->log();
  tlsVisitor fresh(server->publicPort(), "demo.t.example", certs.caFile);
  ASSERT_TRUE(fresh.connected()) << fresh.error();
  EXPECT_EQ(oldSerial, certificateSerial(wildCert));
  const std::string newSerial = certificateSerial(nextCert);
  EXPECT_EQ(fresh.serial(), newSerial);

  // The download begun before the reload ends whole, and its connection goes on.
  auto a = downloading.read(30s);
  ASSERT_TRUE(a) << server->log();
  EXPECT_EQ(a->status, 200);
  EXPECT_TRUE(a->body == body) << a->body.size();
  ASSERT_TRUE(downloading.send(requestText("GET", "/missing", "demo.t.example")));
  EXPECT_TRUE(downloading.read());

  // A key that does not fit its certificate is refused; the last good pair stays.
  replaceFile(otherKey, live + ".key");
  server->process().signal(SIGHUP);
  ASSERT_TRUE(server->waitForLog("certificates not reloaded, keeping the old ones: "))
      << server->log();
  EXPECT_TRUE(server->waitForLog("does not belong to the certificate"));
  tlsVisitor after(server->publicPort(), "demo.t.example", certs.caFile);
  ASSERT_TRUE(after.connected()) << after.error();
  EXPECT_EQ(after.serial(), newSerial);
}

// The tunnel listener's own certificate is reread the same way.
TEST_F(ServerTls, TheTunnelListenersCertificateIsRereadToo) {
  std::string nextCert, nextKey;
  ASSERT_TRUE(certs.make("next-localhost", "DNS:localhost,IP:127.0.0.1", nextCert, nextKey));
  const std::string live = certs.dir + "/tunnel-live";
  replaceFile(certs.certFile, live + ".pem");
  replaceFile(certs.keyFile, live + ".key");
  server = std::make_unique<serverProcess>(
      "good\n", std::vector<std::string>{"-tls-cert", live + ".pem", "-tls-key", live + ".key"});
  ASSERT_TRUE(server->started()) << server->log();
  tlsVisitor before(server->tunnelPort(), "localhost", certs.caFile);
  EXPECT_EQ(before.serial(), certificateSerial(certs.certFile)) << before.error();
  replaceFile(nextCert, live + ".pem");
  replaceFile(nextKey, live + ".key");
  server->process().signal(SIGHUP);
  ASSERT_TRUE(server->waitForLog("-tls-cert reloaded: ")) << server->log();
  tlsVisitor after(server->tunnelPort(), "localhost", certs.caFile);
  EXPECT_EQ(after.serial(), certificateSerial(nextCert)) << after.error();
}

TEST_F(ServerTls, TheRedirectListenerSendsEveryRequestToHttps) {
  server = std::make_unique<serverProcess>(
      "good\n", std::vector<std::string>{"-public-tls-cert", wildCert, "-public-tls-key", wildKey,
                                         "-redirect-listen", "127.0.0.1:0"});
  ASSERT_TRUE(server->started()) << server->log();
  const int port = loggedPort(server->log(), "redirect listener on http://");
  ASSERT_NE(port, 0) << server->log();
  const std::string https = "https://demo.t.example:" + std::to_string(server->publicPort());
  struct {
    std::string request;
    int status;
    std::string location;
  } cases[] = {
      {requestText("GET", "/a/b?x=1&y=%20", "Demo.T.example"), 301, https + "/a/b?x=1&y=%20"},
      {requestText("POST", "/form", "demo.t.example:80", "", "field=1"), 301, https + "/form"},
      {requestText("GET", "/", "t.example."), 301,
       "https://t.example:" + std::to_string(server->publicPort()) + "/"},
      // The authority of an absolute-form target wins over the Host.
      {requestText("GET", "http://demo.t.example?q", "elsewhere.test"), 301, https + "/?q"},
      {requestText("GET", "/", "elsewhere.test"), 404, ""},
      {requestText("GET", "/", "127.0.0.1"), 404, ""},
      {requestText("GET", "/", "demo.t.example/evil"), 400, ""},
      {requestText("GET", "/", "demo.t.example:https"), 400, ""},
      {requestText("GET", "/", "demo.t.example:99999"), 400, ""},
      {requestText("GET", "/", "demo..t.example"), 400, ""},
      {"GET / HTTP/1.0\r\n\r\n", 400, ""},
      {"GET / HTTP/1.1\r\nHost: demo.t.example\r\nHost: t.example\r\n\r\n", 400, ""},
      {"OPTIONS * HTTP/1.1\r\nHost: demo.t.example\r\n\r\n", 400, ""},
  };
  for (const auto& c : cases) {
    httpConnection conn(port);
    ASSERT_TRUE(conn.send(c.request));
    auto a = conn.read();
    ASSERT_TRUE(a) << c.request;
    EXPECT_EQ(a->status, c.status) << c.request;
    EXPECT_EQ(a->header("Location").value_or(""), c.location) << c.request;
    // One answer per connection: nothing else is served here.
    EXPECT_TRUE(conn.waitClosed(5s)) << c.request;
  }
  httpConnection head(port);
  ASSERT_TRUE(head.send(requestText("HEAD", "/h", "demo.t.example")));
  auto a = head.read(10s, true);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 301);
  EXPECT_TRUE(head.waitClosed(5s));  // and no body came before the close
}

TEST_F(ServerTls, OnePortCarriesTunnelsAndVisitors) {
  // With TLS: the handshake comes first, with the certificate for the name asked for (the
  // client asks for localhost, visitors for their subdomain).
  const int port = testing_support::unusedLoopbackPort();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  server = std::make_unique<serverProcess>(
      "good\n", std::vector<std::string>{"-tunnel-listen", address, "-public-listen", address,
                                         "-public-tls-cert", wildCert, "-public-tls-key", wildKey,
                                         "-tls-cert", certs.certFile, "-tls-key", certs.keyFile});
  ASSERT_TRUE(server->started()) << server->log();
  EXPECT_TRUE(server->waitForLog("tunnel listener on wss://" + address +
                                 "/connect (one port for both sides)"));
  childProcess tlsClient({testing_support::pelorinBinary(), "-plain", "-server",
                          "wss://localhost:" + std::to_string(port), "-token", "good", "-subdomain",
                          "demo", app.url()},
                         {.env = {{"SSL_CERT_FILE", certs.caFile}}});
  ASSERT_TRUE(server->waitForLog("tunnel online: demo")) << server->log() << tlsClient.err();
  app.route("/connect", peers::localApp::text(200, "the app's own /connect"));

  struct {
    std::string host, target;
    int status;
    std::string body;
  } cases[] = {
      // A subdomain is always visitors' traffic, /connect too.
      {"demo.t.example", "/connect?token=good&subdomain=x", 200, "the app's own /connect"},
      // The base domain's /connect is the tunnel endpoint; its other paths are what the public
      // side answers for the base domain.
      {"t.example", "/connect?token=good&subdomain=x", 400, ""},
      {"t.example", "/", 404, ""},
  };
  for (const auto& c : cases) {
    tlsVisitor v(port, c.host, certs.caFile);
    ASSERT_TRUE(v.connected()) << v.error();
    ASSERT_TRUE(v.send(requestText("GET", c.target, c.host)));
    auto a = v.read();
    ASSERT_TRUE(a) << c.host << c.target;
    EXPECT_EQ(a->status, c.status) << c.host << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(a->body, c.body);
    }
  }
  EXPECT_EQ(server->log().find("cannot listen"), std::string::npos);

  // Without TLS, the same split on a plain port.
  const int plainPort = testing_support::unusedLoopbackPort();
  const std::string plainAddress = "127.0.0.1:" + std::to_string(plainPort);
  serverProcess plain("good\n", {"-tunnel-listen", plainAddress, "-public-listen", plainAddress});
  ASSERT_TRUE(plain.started()) << plain.log();
  auto plainClient = startClient(plain, "good", "demo", app.url());
  ASSERT_TRUE(plain.waitForLog("tunnel online: demo")) << plain.log() << plainClient->err();
  auto a = fetch(plainPort, "GET", "/connect", "demo.t.example");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  a = fetch(plainPort, "GET", "/connect?token=bad&subdomain=demo", "t.example");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 400);  // not an upgrade
  fakeTunnelClient refused(plainPort, "bad", "other");
  EXPECT_EQ(refused.status(), 401);

  // A proxy keeps connections open and may send an upgrade on one that carried a visitor's
  // request: the tunnel side takes it over.
  httpConnection kept(plainPort);
  ASSERT_TRUE(kept.send(requestText("GET", "/connect", "demo.t.example")));
  a = kept.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  ASSERT_TRUE(kept.send(requestText("GET", "/connect?token=bad&subdomain=kept", "t.example",
                                    "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                    "Sec-WebSocket-Version: 13\r\n")));
  a = kept.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 401);
  EXPECT_EQ(a->body, "Unknown token.\n");
}

TEST(ServerTlsStart, BadCertificatesStopTheStart) {
  testing_support::testCertificates certs;
  ASSERT_TRUE(certs.ok);
  struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-public-tls-cert", "/nonexistent.pem", "-public-tls-key", certs.keyFile},
       "-public-tls-cert /nonexistent.pem: "},
      {{"-public-tls-cert", certs.certFile, "-public-tls-key", certs.wrongKeyFile},
       "does not belong to the certificate"},
      {{"-public-tls-cert", certs.certFile + "," + certs.wrongCertFile, "-public-tls-key",
        certs.keyFile},
       "one key for each certificate"},
      {{"-redirect-listen", "127.0.0.1:0"}, "-redirect-listen redirects to HTTPS"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {
        serverBinary(), "-domain",         "t.example",  "-tokens",
        "/dev/null",    "-metrics-listen", "",           "-tunnel-listen",
        "127.0.0.1:0",  "-public-listen",  "127.0.0.1:0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    childProcess p(args);
    EXPECT_EQ(p.wait(10s), 1) << c.message;
    EXPECT_NE(p.err().find(c.message), std::string::npos) << p.err();
  }
}

}  // namespace
