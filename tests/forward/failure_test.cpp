// Requests that cannot be forwarded: a 502 with the failure's text, counted as an error.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "forward/forward_fixture.h"
#include "support/own_loop.h"

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

void expectFailureShape(const recordingWriter::record& r) {
  EXPECT_EQ(r.resp.StatusCode, 502);
  ASSERT_TRUE(r.resp.Header);
  EXPECT_TRUE(r.resp.Header->empty());
  EXPECT_EQ(r.resp.BodyB64, "");
  EXPECT_EQ(r.openAtWrite, 1) << "open falls only after the write";
}

}  // namespace

TEST_F(forwardTest, BadBodyEncodingIsRefusedBeforeAnythingIsSent) {
  const char* bad[] = {
      "abc", "YWJj ZA==", "YW-j", "YW_j", "YQ==YQ==", "YQ==x", "YQ=", "Y===", "YWJj\tZGVm"};
  std::uint64_t errors = 0;
  for (const char* b64 : bad) {
    auto r = request("POST", "/x");
    r.BodyB64 = b64;
    auto w = forward(r);
    expectFailureShape(w);
    EXPECT_EQ(w.resp.Error, "bad request body encoding") << b64;
    EXPECT_EQ(w.errorsAtWrite, ++errors) << "errors rise before the write";
  }
  EXPECT_TRUE(app.requests().empty());
  EXPECT_EQ(stats.open.load(), 0);

  auto ok = request("POST", "/x");
  ok.BodyB64 = "aGVs\r\nbG8=\r\n";
  EXPECT_EQ(forward(ok).resp.StatusCode, 200);
  ASSERT_EQ(app.requests().size(), 1u);
  EXPECT_EQ(app.requests()[0].body, "hello");
}

TEST_F(forwardTest, RequestsThatCannotBeBuiltOrSentFailWithTheirText) {
  const std::string base = app.url();
  struct row {
    std::string method;
    std::string path;
    protocol::HeaderMap header;
    std::string error;
  };
  const row rows[] = {
      {"GE T", "/x", {}, R"(net/http: invalid method "GE T")"},
      {"G\"ET", "/x", {}, R"(net/http: invalid method "G\"ET")"},
      {"GET",
       "/x?a\x01z",
       {},
       "parse \"" + base + "/x?a\\x01z\": net/url: invalid control character in URL"},
      {"GET", "/x?a#%zz", {}, "parse \"" + base + "/x?a#%zz\": invalid URL escape \"%zz\""},
      {"GET",
       "/x",
       {{"Bad Name", {"v"}}},
       "Get \"" + base + "/x\": net/http: invalid header field name \"Bad Name\""},
      {"POST",
       "/x",
       {{"X-Inj", {"a\r\nInjected: yes"}}},
       "Post \"" + base + "/x\": net/http: invalid header field value for \"X-Inj\""},
      {"delete",
       "/x",
       {{"X-Ctl", {"a\x7f"}}},
       "delete \"" + base + "/x\": net/http: invalid header field value for \"X-Ctl\""},
  };
  for (const auto& r : rows) {
    auto w = forward(request(r.method, r.path, r.header));
    expectFailureShape(w);
    EXPECT_EQ(w.resp.Error, r.error);
  }
  EXPECT_TRUE(app.requests().empty()) << "nothing reached the local application";
  EXPECT_EQ(stats.errors.load(), std::size(rows));

  // A tab inside a value is allowed.
  auto w = forward(request("GET", "/x", {{"X-Tab", {"a\tb"}}}));
  EXPECT_EQ(w.resp.StatusCode, 200);
}

TEST_F(forwardTest, UnreachableApplicationGivesTheClientsFailure) {
  std::string port;
  {
    peers::localApp gone;
    port = std::to_string(gone.port());
  }
  auto w = forward(request("GET", "/x"), parse("http://127.0.0.1:" + port));
  expectFailureShape(w);
  EXPECT_THAT(w.resp.Error, StartsWith("Get \"http://127.0.0.1:" + port + "/x\": "));
  EXPECT_THAT(w.resp.Error, HasSubstr("Connection refused"));
  EXPECT_EQ(w.errorsAtWrite, 1u);

  auto secret = forward(request("POST", "/x"), parse("http://u:s3cret@127.0.0.1:" + port));
  EXPECT_THAT(secret.resp.Error, StartsWith("Post \"http://u:***@127.0.0.1:" + port + "/x\": "));
  EXPECT_THAT(secret.resp.Error, ::testing::Not(HasSubstr("s3cret")));
}

TEST_F(forwardTest, OnlyHttpAndHttpsAreReached) {
  auto w = forward(request("GET", "/x"), parse("ftp://127.0.0.1:" + std::to_string(app.port())));
  expectFailureShape(w);
  EXPECT_EQ(w.resp.Error, "Get \"ftp://127.0.0.1:" + std::to_string(app.port()) +
                              "/x\": unsupported protocol scheme \"ftp\"");
  EXPECT_TRUE(app.requests().empty());
}

TEST(forwardTLS, UntrustedCertificateFails) {
  auto dir = std::filesystem::temp_directory_path() / ("pelorin-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  peers::localApp::tlsFiles files;
  ASSERT_TRUE(peers::makeSelfSignedCert(dir.string(), files));
  {
    peers::localApp app(files);
    tunnelStats stats;
    auto writer = std::make_shared<recordingWriter>(stats);
    protocol::Request r;
    r.ID = "tls";
    r.Path = "/x";
    stats.open = 1;
    handle(writer, testing_support::sessionClientOnOwnLoop(), *net::parseURL(app.url()), stats, r);
    auto written = writer->awaitCount(1);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].resp.StatusCode, 502);
    EXPECT_THAT(written[0].resp.Error, StartsWith("Get \"" + app.url() + "/x\": "));
    EXPECT_THAT(written[0].resp.Error, HasSubstr("certificate"));
    EXPECT_TRUE(app.requests().empty());
    EXPECT_EQ(stats.errors.load(), 1u);
  }
  std::filesystem::remove_all(dir);
}

// libcurl builds a request head of at most 1 MiB and takes no text over 8,000,000 bytes: a
// request beyond that is refused whole, before anything is sent, never sent as another one.
TEST_F(forwardTest, RequestsTooLargeToSendAreRefusedNotChanged) {
  struct row {
    const char* what;
    std::string method;
    std::string path;
  };
  // The sizes are the point of these rows.
  // NOLINTBEGIN(bugprone-string-constructor)
  const row rows[] = {
      {"a path over 8,000,000 bytes", "GET", "/" + std::string(8'500'000, 'p')},
      {"a query over 8,000,000 bytes", "GET", "/q?" + std::string(8'500'000, 'q')},
      {"a path between 1 and 8 MB", "GET", "/" + std::string(2'000'000, 'p')},
      {"a 9 MB method", std::string(9'000'000, 'M'), "/x"},
  };
  // NOLINTEND(bugprone-string-constructor)
  std::uint64_t errors = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto w = forward(request(r.method, r.path));
    expectFailureShape(w);
    EXPECT_THAT(w.resp.Error, StartsWith("net/http: request too large: "));
    EXPECT_THAT(w.resp.Error, HasSubstr(" bytes, at most 1047552 can be sent"));
    EXPECT_LT(w.resp.Error.size(), 200u) << "the text does not carry the request along";
    EXPECT_EQ(w.errorsAtWrite, ++errors);
  }
  EXPECT_TRUE(app.requests().empty()) << "nothing reached the local application";

  // Just under the limit, the request goes out whole.
  const std::string longPath = "/" + std::string(1'000'000, 'p');
  auto w = forward(request("GET", longPath + "?k=v"));
  EXPECT_EQ(w.resp.StatusCode, 200) << w.resp.Error;
  ASSERT_EQ(app.requests().size(), 1u);
  EXPECT_EQ(app.requests()[0].target, longPath + "?k=v");
}
