// The built client forwarding to an https local application whose authority only
// SSL_CERT_FILE names, between the test tunnel server and the app.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "peers/local_app.h"
#include "peers/test_certs.h"
#include "peers/tunnel_server.h"
#include "support/child_process.h"
#include "text/base64.h"

namespace {

using namespace testing_support;
namespace json = boost::json;

json::object requestAnswered(tunnelPeer& peer, std::string_view id, std::string_view path) {
  peer.sendText(R"({"type":"request","id":")" + std::string(id) +
                R"(","method":"GET","host":"k3f9a01c.example.test","path":")" + std::string(path) +
                R"(","header":{},"body_b64":""})");
  auto message = peer.nextMessage(10s);
  if (!message) {
    ADD_FAILURE() << "no answer to " << id;
    return {};
  }
  return json::parse(message->payload).as_object();
}

std::string member(const json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : "<missing>";
}

std::int64_t status(const json::object& o) {
  auto* v = o.if_contains("status_code");
  return v && v->is_int64() ? v->as_int64() : -1;
}

// One client run against the https app, with the given certificate file in its environment.
struct clientRun {
  testTunnelServer server;
  std::unique_ptr<childProcess> client;
  std::shared_ptr<tunnelPeer> peer;

  clientRun(const std::string& localURL, std::optional<std::string> caFile) {
    client = std::make_unique<childProcess>(
        std::vector<std::string>{pelorinBinary(), "-plain", "-server", server.url(), "-token", "t",
                                 "-subdomain", "k3f9a01c", localURL},
        childProcess::options{
            .env = {{"SSL_CERT_FILE", std::move(caFile)}, {"SSL_CERT_DIR", std::nullopt}}});
    peer = server.accept(10s);
  }
};

}  // namespace

TEST(ForwardTLSEndToEnd, HttpsAppTrustedThroughSslCertFileAndRefererRule) {
  testCertificates certs;
  ASSERT_TRUE(certs.ok);
  peers::localApp secure({certs.certFile, certs.keyFile});
  peers::localApp plain;
  secure.route("/hello", peers::localApp::text(200, "over tls"));
  secure.route("/to-plain", peers::localApp::redirect(302, plain.url() + "/end"));
  secure.route("/to-secure", peers::localApp::redirect(302, "/end"));

  {
    clientRun trusting(secure.url(), certs.caFile);
    ASSERT_TRUE(trusting.peer) << trusting.client->err();
    auto hello = requestAnswered(*trusting.peer, "hello", "/hello");
    EXPECT_EQ(status(hello), 200) << member(hello, "error");
    EXPECT_EQ(member(hello, "body_b64"), text::base64Encode("over tls"));
    EXPECT_FALSE(hello.contains("error"));

    EXPECT_EQ(status(requestAnswered(*trusting.peer, "down", "/to-plain")), 200);
    EXPECT_EQ(status(requestAnswered(*trusting.peer, "same", "/to-secure")), 200);
    auto plainSeen = plain.requests();
    ASSERT_EQ(plainSeen.size(), 1u);
    EXPECT_FALSE(plainSeen[0].has("Referer")) << "no Referer on a step from https to http";
    auto secureSeen = secure.requests();
    ASSERT_EQ(secureSeen.size(), 4u);
    EXPECT_EQ(secureSeen[3].header("Referer"), secure.url() + "/to-secure");
  }

  clientRun untrusting(secure.url(), std::nullopt);
  ASSERT_TRUE(untrusting.peer) << untrusting.client->err();
  auto refused = requestAnswered(*untrusting.peer, "refused", "/hello");
  EXPECT_EQ(status(refused), 502);
  EXPECT_EQ(member(refused, "error").rfind("Get \"" + secure.url() + "/hello\": ", 0), 0u)
      << member(refused, "error");
  EXPECT_EQ(secure.requests().size(), 4u) << "nothing reached the untrusted app";
}
