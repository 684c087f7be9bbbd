// The built program against the test tunnel server: what the server sees of its sessions.

#include <gtest/gtest.h>

#include "peers/proxies.h"
#include "peers/test_certs.h"
#include "peers/tunnel_server.h"
#include "support/child_process.h"

namespace {

using namespace std::chrono_literals;
using testing_support::childProcess;
using testing_support::pelorinBinary;
using testing_support::testTunnelServer;

// Flags come first and the positional argument last. The defaults let a test name only the server;
// the first test passes its own token and subdomain because it checks how they are escaped.
std::vector<std::string> pelorinArgs(const std::string& server, const std::string& token = "t",
                                     const std::string& subdomain = "x") {
  return {pelorinBinary(), "-plain", "-subdomain", subdomain, "-server",
          server,          "-token", token,        "3000"};
}

// The slashes that end "/base//" are dropped before "/connect" is added. In the query a space
// becomes "+", "&" becomes "%26", "/" becomes "%2F" and the two UTF-8 bytes of the accented letter
// become "%C3%A9". An unescaped "&" would cut the token short and start another parameter.
TEST(SessionE2E, ConnectsWithTokenAndSubdomainInTheQuery) {
  testTunnelServer server;
  childProcess pelorin(pelorinArgs(server.url() + "/base//", "a b&c/\xc3\xa9", "sub one"));
  auto peer = server.accept(10s);
  ASSERT_TRUE(peer) << pelorin.err();
  EXPECT_EQ(peer->request().target, "/base/connect?token=a+b%26c%2F%C3%A9&subdomain=sub+one");
  EXPECT_EQ(peer->request().header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_FALSE(peer->request().header("Origin"));
  EXPECT_FALSE(peer->request().header("Authorization"));
  // With no extension offered, the WebSocket protocol gives the reserved frame bits no meaning, so
  // the client can treat them as an error.
  EXPECT_FALSE(peer->request().header("Sec-WebSocket-Extensions"));
  EXPECT_TRUE(peer->request().header("User-Agent"));
}

TEST(SessionE2E, RefusedHandshakeIsRetriedThreeSecondsLater) {
  testTunnelServer server;
  server.refuseWith(401);
  childProcess pelorin(pelorinArgs(server.url()));
  auto first = server.nextAttempt(10s);
  ASSERT_TRUE(first) << pelorin.err();
  auto second = server.nextAttempt(10s);
  ASSERT_TRUE(second);
  auto gap = second->at - first->at;
  // The window sits around three seconds: half a second of slack below, more above for a slow
  // machine.
  EXPECT_GT(gap, 2500ms);
  EXPECT_LT(gap, 6s);
  server.refuseWith(0);
  // The third attempt is due about three seconds after the second, well within this wait.
  EXPECT_TRUE(server.accept(10s)) << "a later session gets through";
}

TEST(SessionE2E, AnswersPingsAndCloseThenReconnects) {
  testTunnelServer server;
  childProcess pelorin(pelorinArgs(server.url()));
  auto peer = server.accept(10s);
  ASSERT_TRUE(peer) << pelorin.err();
  peer->ping("abc");
  auto pong = peer->nextFrame(5s);
  ASSERT_TRUE(pong);
  // 0xA is the pong opcode. A pong must carry the ping's payload, and frames from a client must be
  // masked.
  EXPECT_EQ(pong->opcode, 0xA);
  EXPECT_EQ(pong->payload, "abc");
  EXPECT_TRUE(pong->masked);

  // This message must bring no answer: the next frame read below has to be the close reply.
  peer->sendText(R"({"type":"response","id":"ignored"})");
  peer->close(1001, "restart");
  auto closedAt = std::chrono::steady_clock::now();
  auto reply = peer->nextFrame(5s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->opcode, 8);
  // 1001 is 0x03E9, sent high byte first.
  EXPECT_EQ(reply->payload, std::string("\x03\xe9", 2)) << "1001 without the reason";
  EXPECT_TRUE(peer->waitClosed(5s));
  // The connection has closed by now, so a zero wait is enough to see whether a frame was left
  // over.
  EXPECT_FALSE(peer->nextFrame(0ms)) << "nothing after the close reply";

  auto next = server.accept(10s);
  ASSERT_TRUE(next);
  auto gap = next->request().at - closedAt;
  EXPECT_GT(gap, 2500ms);
  EXPECT_LT(gap, 6s);

  // A broken frame is answered with close 1002 before the session ends.
  next->sendRaw(std::string("\x83\x00", 2));
  // 0x83 is a final frame with opcode 3, which the protocol reserves. The explicit length of 2
  // keeps the zero byte in the string.
  auto protocolError = next->nextFrame(5s);
  ASSERT_TRUE(protocolError);
  EXPECT_EQ(protocolError->closeCode(), 1002);
  EXPECT_TRUE(next->waitClosed(5s));
  EXPECT_TRUE(server.accept(10s));
}

// Names under ".test" are reserved and don't resolve in public DNS, so a connection that arrives
// shows that the name was handed to the proxy rather than looked up here. Each block has its own
// proxy and client, so the second starts without the first one's sessions.
TEST(SessionE2E, ProxiesFromTheEnvironmentCarryTheConnection) {
  testTunnelServer server;
  std::string viaName = "ws://tunnel.test:" + std::to_string(server.port());
  {
    testing_support::testConnectProxy proxy(server.port(), "me:pw");
    childProcess pelorin(pelorinArgs(viaName), {.env = {{"HTTP_PROXY", proxy.url("me:pw")}}});
    auto peer = server.accept(10s);
    ASSERT_TRUE(peer) << pelorin.err();
    EXPECT_EQ(proxy.destinations().at(0), "tunnel.test:" + std::to_string(server.port()));
    peer->ping("through connect");
    EXPECT_EQ(peer->nextFrame(5s)->payload, "through connect");
  }
  {
    testing_support::testSocks5Proxy proxy(server.port(), "me", "pw");
    childProcess pelorin(pelorinArgs(viaName), {.env = {{"HTTP_PROXY", proxy.url("me:pw")}}});
    auto peer = server.accept(10s);
    ASSERT_TRUE(peer) << pelorin.err();
    EXPECT_EQ(proxy.credentials().at(0), "me:pw");
    peer->ping("through socks");
    EXPECT_EQ(peer->nextFrame(5s)->payload, "through socks");
  }
}

// Both clients dial the same server and differ only in SSL_CERT_FILE, so the authority file alone
// decides whether the handshake succeeds.
TEST(SessionE2E, SecureServerWithTheTestAuthority) {
  testing_support::testCertificates certs;
  ASSERT_TRUE(certs.ok);
  testTunnelServer server({.tls = true, .certFile = certs.certFile, .keyFile = certs.keyFile});
  childProcess pelorin(pelorinArgs(server.url()), {.env = {{"SSL_CERT_FILE", certs.caFile}}});
  auto peer = server.accept(10s);
  ASSERT_TRUE(peer) << pelorin.err();
  peer->ping("tls");
  EXPECT_EQ(peer->nextFrame(5s)->payload, "tls");

  // Without the authority the certificate is refused and no upgrade is ever sent.
  childProcess untrusting(pelorinArgs(server.url()), {.env = {{"SSL_CERT_FILE", std::nullopt}}});
  EXPECT_TRUE(server.waitTlsFailures(1, 10s));
  // Checked after a TLS failure has been seen, so the client has already tried by then. The first
  // client still has its session and needs no new one.
  EXPECT_FALSE(server.accept(500ms));
}

}  // namespace
