// An https local application: trusted through the same roots as the tunnel's TLS (the
// system's, or those SSL_CERT_FILE and SSL_CERT_DIR name), and the Referer rule across schemes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "forward/forward_fixture.h"
#include "peers/test_certs.h"
#include "support/own_loop.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace {

class forwardTrust : public ::testing::Test {
 protected:
  testing_support::testCertificates certs;
  tunnelStats stats;
  std::shared_ptr<recordingWriter> writer = std::make_shared<recordingWriter>(stats);

  void SetUp() override { ASSERT_TRUE(certs.ok) << "the openssl tool made no certificates"; }

  peers::localApp::tlsFiles good() const { return {certs.certFile, certs.keyFile}; }

  // One GET of path on a client made now, so that it reads the environment as it is now.
  protocol::Response get(const std::string& base, const std::string& path) {
    protocol::Request r;
    r.ID = path;
    r.Method = "GET";
    r.Host = "k3f9a01c.pelorin.dev";
    r.Path = path;
    stats.open.fetch_add(1);
    auto before = writer->written().size();
    handle(writer, testing_support::sessionClientOnOwnLoop(), *net::parseURL(base), stats, r);
    auto written = writer->awaitCount(before + 1);
    return written.empty() ? protocol::Response{} : written.back().resp;
  }
};

}  // namespace

TEST_F(forwardTrust, TrustsTheRootsTheEnvironmentNames) {
  // A directory holding only the test authority, hashed the way OpenSSL looks it up.
  const std::string roots = certs.dir + "/roots";
  std::filesystem::create_directory(roots);
  std::filesystem::copy_file(certs.caFile, roots + "/ca.pem");
  ASSERT_EQ(std::system(("openssl rehash '" + roots + "' >/dev/null 2>&1").c_str()), 0);

  peers::localApp app(good());
  app.route("/x", peers::localApp::text(200, "secure"));
  struct row {
    const char* what;
    std::optional<std::string> file, dir;
    bool trusted;
  };
  const row rows[] = {
      {"the system's roots", std::nullopt, std::nullopt, false},
      {"SSL_CERT_FILE", certs.caFile, std::nullopt, true},
      {"SSL_CERT_DIR", std::nullopt, roots, true},
      {"empty variables keep the system's roots", "", "", false},
  };
  std::uint64_t errors = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    scopedEnv file("SSL_CERT_FILE", r.file);
    scopedEnv dir("SSL_CERT_DIR", r.dir);
    auto resp = get(app.url(), "/x");
    if (r.trusted) {
      EXPECT_EQ(resp.StatusCode, 200) << resp.Error;
      EXPECT_EQ(text::base64Decode(resp.BodyB64), "secure");
    } else {
      ++errors;
      EXPECT_EQ(resp.StatusCode, 502);
      EXPECT_THAT(resp.Error, StartsWith("Get \"" + app.url() + "/x\": "));
      EXPECT_THAT(resp.Error, HasSubstr("certificate"));
    }
  }
  EXPECT_EQ(stats.errors.load(), errors);
}

TEST_F(forwardTrust, ATrustedAuthorityDoesNotCoverAnotherHost) {
  scopedEnv file("SSL_CERT_FILE", certs.caFile);
  peers::localApp wrong({certs.wrongCertFile, certs.wrongKeyFile});
  auto resp = get(wrong.url(), "/x");
  EXPECT_EQ(resp.StatusCode, 502);
  EXPECT_THAT(resp.Error, StartsWith("Get \"" + wrong.url() + "/x\": "));
  EXPECT_THAT(resp.Error, HasSubstr("certificate"));
  EXPECT_THAT(wrong.requests(), IsEmpty());
}

TEST_F(forwardTrust, RefererIsLeftOutOnlyOnAStepFromHttpsToHttp) {
  scopedEnv file("SSL_CERT_FILE", certs.caFile);
  peers::localApp secure(good());
  peers::localApp plain;
  secure.route("/to-plain", peers::localApp::redirect(302, plain.url() + "/end"));
  secure.route("/to-secure", peers::localApp::redirect(302, "/end"));
  plain.route("/up", peers::localApp::redirect(302, secure.url() + "/end"));

  EXPECT_EQ(get(secure.url(), "/to-plain").StatusCode, 200);
  EXPECT_EQ(get(secure.url(), "/to-secure").StatusCode, 200);
  EXPECT_EQ(get(plain.url(), "/up").StatusCode, 200);

  auto plainSeen = plain.requests();
  ASSERT_EQ(plainSeen.size(), 2u);
  EXPECT_EQ(plainSeen[0].target, "/end");
  EXPECT_FALSE(plainSeen[0].has("Referer")) << "https to http: no Referer";
  auto secureSeen = secure.requests();
  ASSERT_EQ(secureSeen.size(), 4u);
  EXPECT_EQ(secureSeen[2].target, "/end");
  EXPECT_THAT(secureSeen[2].values("Referer"), ElementsAre(secure.url() + "/to-secure"));
  EXPECT_EQ(secureSeen[3].target, "/end");
  EXPECT_THAT(secureSeen[3].values("Referer"), ElementsAre(plain.url() + "/up"));
  EXPECT_EQ(stats.errors.load(), 0u);
}
