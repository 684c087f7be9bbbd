// What the local application receives for a forwarded request, and what comes back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "forward/forward_fixture.h"
#include "support/own_loop.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST_F(forwardTest, GetOfApiItemsGoesThereAndBack) {
  app.route("/api/items", [](peers::exchange& ex) {
    ex.reply(201,
             {{"Content-Type", "application/json"},
              {"x-lower", "v"},
              {"Set-Cookie", "a=1"},
              {"Set-Cookie", "b=2"},
              {"X-Empty", ""}},
             R"({"items":[]})");
  });
  auto r = forward(request("GET", "/api/items?page=2", {{"Accept", {"application/json"}}}));

  auto seen = app.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].requestLine, "GET /api/items?page=2 HTTP/1.1");
  EXPECT_THAT(seen[0].names(), ElementsAre("Host", "User-Agent", "Accept", "X-Forwarded-Host",
                                           "X-Tunnel-Subdomain", "Accept-Encoding"));
  EXPECT_EQ(seen[0].header("Host"), "127.0.0.1:" + std::to_string(app.port()));
  EXPECT_EQ(seen[0].header("User-Agent"), "pelorin");
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  EXPECT_EQ(seen[0].header("X-Forwarded-Host"), "k3f9a01c.pelorin.dev");
  EXPECT_EQ(seen[0].header("X-Tunnel-Subdomain"), "k3f9a01c");
  EXPECT_EQ(seen[0].header("Accept-Encoding"), "gzip");
  EXPECT_EQ(seen[0].body, "");

  EXPECT_EQ(r.resp.Type, "response");
  EXPECT_EQ(r.resp.ID, "req-1");
  EXPECT_EQ(r.resp.StatusCode, 201);
  EXPECT_EQ(r.resp.Error, "");
  EXPECT_EQ(body(r.resp), R"({"items":[]})");
  ASSERT_TRUE(r.resp.Header);
  const auto& h = *r.resp.Header;
  EXPECT_THAT(h.values("Content-Type"), ElementsAre("application/json"));
  EXPECT_THAT(h.values("X-Lower"), ElementsAre("v"));
  EXPECT_THAT(h.values("Set-Cookie"), ElementsAre("a=1", "b=2"));
  EXPECT_THAT(h.values("X-Empty"), ElementsAre(""));
  EXPECT_THAT(h.values("Content-Length"), ElementsAre("12"));

  EXPECT_EQ(r.openAtWrite, 1) << "open falls only after the write";
  EXPECT_EQ(stats.open.load(), 0);
  EXPECT_EQ(stats.errors.load(), 0u);
  EXPECT_GT(stats.snapshot().p50.count(), 0);
}

TEST_F(forwardTest, TargetURLsAndTheRequestLineSent) {
  struct row {
    std::string local;  // after "http://127.0.0.1:PORT"
    std::string path;
    std::string target;  // after "http://127.0.0.1:PORT"
    std::string sent;
  };
  const row rows[] = {
      {"", "/api/items?page=2", "/api/items?page=2", "/api/items?page=2"},
      {"", "", "", "/"},
      {"/", "/x", "/x", "/x"},
      {"", "api/x", "/api/x", "/api/x"},
      {"", "//x", "//x", "//x"},
      {"/app", "/api/x", "/app/api/x", "/app/api/x"},
      {"/app/", "//api/x/", "/app/api/x/", "/app/api/x/"},
      {"/app", "", "/app/", "/app/"},
      {"/app", "/", "/app/", "/app/"},
      {"/app?v=1", "/x", "/app/x", "/app/x"},
      {"/app", "/x?", "/app/x", "/app/x"},
      {"", "/x?a=1?b=2", "/x?a=1?b=2", "/x?a=1?b=2"},
      {"", "/a b/c%41?q=a%2Fb", "/a%20b/c%2541?q=a%2Fb", "/a%20b/c%2541?q=a%2Fb"},
      {"", "/p#top", "/p%23top", "/p%23top"},
      {"", "/p?a=1#top", "/p?a=1#top", "/p?a=1"},
      {"#top", "/x", "/x#top", "/x"},
      {"/?", "/x", "/x?", "/x?"},
      // The local URL's own spelling stays while its path is unchanged.
      {"/a%2Fb", "", "/a/b/", "/a/b/"},
      {"/a%2Fb/", "/", "/a%2Fb/", "/a%2Fb/"},
      {"", "/a%20b", "/a%2520b", "/a%2520b"},
      {"", "/caf\xC3\xA9?x=\xC3\xA9 1", "/caf%C3%A9?x=\xC3\xA9 1", "/caf%C3%A9?x=\xC3\xA9 1"},
  };
  const std::string base = app.url();
  for (const auto& r : rows) {
    SCOPED_TRACE("local " + r.local + " path " + r.path);
    auto to = parse(base + r.local);
    EXPECT_EQ(targetURL(to, r.path).string(), base + r.target);
    app.clear();
    auto answer = forward(request("GET", r.path), to);
    EXPECT_EQ(answer.resp.StatusCode, 200) << answer.resp.Error;
    auto seen = app.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, r.sent);
  }
}

TEST(pathJoin, JoinsWithOneSlash) {
  EXPECT_EQ(pathJoin("", "x"), "x");
  EXPECT_EQ(pathJoin("/", "//x"), "//x");
  EXPECT_EQ(pathJoin("/app//", "//x/"), "/app/x/");
  EXPECT_EQ(pathJoin("/app", ""), "/app/");
  EXPECT_EQ(pathJoin("app", "x"), "app/x");
}

TEST_F(forwardTest, ForwardedHeadersAreCopiedAsSpelledWithTheTunnelEntriesSet) {
  protocol::HeaderMap header = {
      {"X-Forwarded-Host", {"old1", "old2"}},
      {"x-forwarded-host", {"variant"}},
      {"X-Tunnel-Subdomain", {"old"}},
      {"Host", {"evil.example"}},
      {"host", {"evil2.example"}},
      {"Content-Length", {"999"}},
      {"content-length", {"7"}},
      {"transfer-encoding", {"chunked"}},
      {"Trailer", {"X-T"}},
      {"x-CuStOm", {"  padded\t"}},
      {"X-Multi", {"a", "b"}},
      {"X-Empty", {""}},
      {"X-None", {}},
      {"Content-Type", {"application/json"}},
  };
  forward(request("POST", "/h", header, R"({"a":1})"));
  auto seen = app.requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto& got = seen[0];
  EXPECT_EQ(got.requestLine, "POST /h HTTP/1.1");
  EXPECT_EQ(got.body, R"({"a":1})");
  EXPECT_THAT(got.values("Host"), ElementsAre("127.0.0.1:" + std::to_string(app.port())));
  EXPECT_THAT(got.values("Content-Length"), ElementsAre("7"));
  EXPECT_THAT(got.values("X-Forwarded-Host"), ElementsAre("k3f9a01c.pelorin.dev"));
  EXPECT_THAT(got.values("x-forwarded-host"), ElementsAre("variant"));
  EXPECT_THAT(got.values("X-Tunnel-Subdomain"), ElementsAre("k3f9a01c"));
  EXPECT_THAT(got.values("x-CuStOm"), ElementsAre("padded"));
  EXPECT_THAT(got.values("X-Multi"), ElementsAre("a", "b"));
  EXPECT_THAT(got.values("X-Empty"), ElementsAre(""));
  EXPECT_THAT(got.values("Content-Type"), ElementsAre("application/json"));
  // The map's order, the tunnel entries in their places.
  EXPECT_THAT(got.names(),
              ElementsAre("Host", "User-Agent", "Content-Type", "X-Empty", "X-Forwarded-Host",
                          "X-Multi", "X-Multi", "X-Tunnel-Subdomain", "x-CuStOm",
                          "x-forwarded-host", "Accept-Encoding", "Content-Length"));
  for (const char* absent : {"X-None", "host", "content-length", "transfer-encoding",
                             "Transfer-Encoding", "Trailer", "Expect", "Accept"}) {
    EXPECT_FALSE(got.has(absent)) << absent;
  }
}

TEST_F(forwardTest, NoHeaderSetGivesOnlyTheEntriesTheForwarderAdds) {
  forward(request("", "/x"));
  auto seen = app.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].requestLine, "GET /x HTTP/1.1");
  EXPECT_THAT(seen[0].names(), ElementsAre("Host", "User-Agent", "X-Forwarded-Host",
                                           "X-Tunnel-Subdomain", "Accept-Encoding"));
}

TEST_F(forwardTest, TunnelSubdomainIsTheFirstLabelOfTheHost) {
  const std::pair<std::string, std::string> cases[] = {
      {"a.b.example:443", "a"}, {"localhost:3000", "localhost:3000"}, {"", ""}, {".x.y", ""}};
  for (const auto& [host, label] : cases) {
    app.clear();
    auto r = request("GET", "/");
    r.Host = host;
    forward(r);
    auto seen = app.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_THAT(seen[0].values("X-Forwarded-Host"), ElementsAre(host));
    EXPECT_THAT(seen[0].values("X-Tunnel-Subdomain"), ElementsAre(label)) << host;
  }
}

TEST_F(forwardTest, UserAgentRules) {
  struct row {
    protocol::HeaderMap header;
    std::vector<std::string> sent;
  };
  const row rows[] = {
      {{}, {"pelorin"}},
      {{{"User-Agent", {"curl/8", "second"}}}, {"curl/8"}},
      {{{"User-Agent", {""}}}, {}},
      {{{"User-Agent", {}}}, {}},
  };
  for (const auto& r : rows) {
    app.clear();
    forward(request("GET", "/", r.header));
    auto seen = app.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].values("User-Agent"), r.sent);
  }
}

TEST_F(forwardTest, MethodAndBodyFraming) {
  struct row {
    std::string method;
    std::string body;
    std::string requestLine;
    std::vector<std::string> contentLength;
  };
  const row rows[] = {
      {"", "", "GET / HTTP/1.1", {}},           {"get", "", "get / HTTP/1.1", {}},
      {"POST", "", "POST / HTTP/1.1", {"0"}},   {"PUT", "", "PUT / HTTP/1.1", {"0"}},
      {"PATCH", "", "PATCH / HTTP/1.1", {"0"}}, {"post", "", "post / HTTP/1.1", {}},
      {"DELETE", "", "DELETE / HTTP/1.1", {}},  {"DELETE", "x", "DELETE / HTTP/1.1", {"1"}},
      {"GET", "abc", "GET / HTTP/1.1", {"3"}},  {"OPTIONS", "", "OPTIONS / HTTP/1.1", {}},
  };
  for (const auto& r : rows) {
    app.clear();
    auto answer = forward(request(r.method, "/", {}, r.body));
    EXPECT_EQ(answer.resp.StatusCode, 200) << answer.resp.Error;
    auto seen = app.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].requestLine, r.requestLine);
    EXPECT_EQ(seen[0].values("Content-Length"), r.contentLength) << r.method;
    EXPECT_EQ(seen[0].body, r.body);
    EXPECT_FALSE(seen[0].has("Content-Type"));
  }
}

TEST_F(forwardTest, LargeBodyGoesWithoutExpectContinue) {
  std::string big(3 << 20, 'b');
  auto answer = forward(request("PUT", "/big", {}, big));
  EXPECT_EQ(answer.resp.StatusCode, 200);
  auto seen = app.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body.size(), big.size());
  EXPECT_FALSE(seen[0].has("Expect"));
  EXPECT_FALSE(seen[0].has("Content-Type"));
}

TEST_F(forwardTest, BasicCredentialsComeFromTheLocalURLUnlessTheMessageHasItsOwn) {
  auto withUser = parse("http://alice:s3cret@127.0.0.1:" + std::to_string(app.port()));
  forward(request("GET", "/"), withUser);
  forward(request("GET", "/", {{"Authorization", {"Bearer t"}}}), withUser);
  auto seen = app.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_THAT(seen[0].values("Authorization"), ElementsAre("Basic YWxpY2U6czNjcmV0"));
  EXPECT_THAT(seen[1].values("Authorization"), ElementsAre("Bearer t"));
}

TEST_F(forwardTest, AnswersOfAnyStatusPassBackUnchanged) {
  for (int status : {404, 500, 502}) {
    app.route("/s", peers::localApp::text(status, "status " + std::to_string(status)));
    auto r = forward(request("GET", "/s"));
    EXPECT_EQ(r.resp.StatusCode, status);
    EXPECT_EQ(r.resp.Error, "");
    EXPECT_EQ(body(r.resp), "status " + std::to_string(status));
  }
  EXPECT_EQ(stats.errors.load(), 0u);
}

TEST_F(forwardTest, HeadGivesStatusAndHeadersWithoutBody) {
  app.route("/h", peers::localApp::text(200, "abcdef", {{"X-A", "1"}}));
  auto r = forward(request("HEAD", "/h"));
  EXPECT_EQ(r.resp.StatusCode, 200);
  EXPECT_EQ(r.resp.BodyB64, "");
  ASSERT_TRUE(r.resp.Header);
  EXPECT_THAT(r.resp.Header->values("Content-Length"), ElementsAre("6"));
  EXPECT_THAT(r.resp.Header->values("X-A"), ElementsAre("1"));
  auto seen = app.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].requestLine, "HEAD /h HTTP/1.1");
  EXPECT_FALSE(seen[0].has("Accept-Encoding"));
}

TEST_F(forwardTest, ChunkedAnswerArrivesPlainWithoutFraming) {
  app.route("/c", [](peers::exchange& ex) {
    ex.replyChunked(200, {{"X-A", "1"}}, {"hello ", "chunked ", "world"});
  });
  auto r = forward(request("GET", "/c"));
  EXPECT_EQ(body(r.resp), "hello chunked world");
  ASSERT_TRUE(r.resp.Header);
  EXPECT_FALSE(r.resp.Header->contains("Transfer-Encoding"));
  EXPECT_FALSE(r.resp.Header->contains("Content-Length"));
}

TEST_F(forwardTest, GzipIsAskedForAndUndoneOnlyWhenTheForwarderAddedIt) {
  std::string text(50000, 'z');
  text += "end";
  app.route("/gz", peers::localApp::gzipped(text, {{"Content-Type", "text/plain"}}));

  auto plain = forward(request("GET", "/gz"));
  EXPECT_EQ(body(plain.resp), text);
  ASSERT_TRUE(plain.resp.Header);
  EXPECT_FALSE(plain.resp.Header->contains("Content-Encoding"));
  EXPECT_FALSE(plain.resp.Header->contains("Content-Length"));
  EXPECT_THAT(plain.resp.Header->values("Content-Type"), ElementsAre("text/plain"));

  auto packed = forward(request("GET", "/gz", {{"Accept-Encoding", {"gzip"}}}));
  EXPECT_EQ(body(packed.resp), peers::gzipCompress(text));
  ASSERT_TRUE(packed.resp.Header);
  EXPECT_THAT(packed.resp.Header->values("Content-Encoding"), ElementsAre("gzip"));
  EXPECT_TRUE(packed.resp.Header->contains("Content-Length"));

  forward(request("GET", "/gz", {{"Range", {"bytes=0-10"}}}));
  forward(request("GET", "/gz", {{"accept-encoding", {"br"}}}));
  auto seen = app.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_THAT(seen[0].values("Accept-Encoding"), ElementsAre("gzip"));
  EXPECT_THAT(seen[1].values("Accept-Encoding"), ElementsAre("gzip"));
  EXPECT_FALSE(seen[2].has("Accept-Encoding")) << "a Range asks for no gzip";
  EXPECT_THAT(seen[3].values("Accept-Encoding"), ElementsAre("gzip"))
      << "names are compared exactly";
  EXPECT_THAT(seen[3].values("accept-encoding"), ElementsAre("br"));
}

TEST_F(forwardTest, ConnectionsAreReusedBetweenRequests) {
  for (int i = 0; i < 20; ++i) forward(request("GET", "/k"));
  EXPECT_EQ(app.connections(), 1u);
}

TEST_F(forwardTest, ConcurrentRequestsAreEachAnsweredOnce) {
  app.route("/echo", [](peers::exchange& ex) {
    ex.reply(200, {}, ex.request.header("X-Id").value_or("?"));
  });
  constexpr int n = 200;
  std::vector<std::thread> workers;
  const auto to = local();
  stats.total.fetch_add(n);
  stats.open.fetch_add(n);
  for (int i = 0; i < n; ++i) {
    auto r = request("POST", "/echo", {{"X-Id", {"w" + std::to_string(i)}}}, "body");
    r.ID = "w" + std::to_string(i);
    workers.emplace_back([this, &to, r = std::move(r)]() mutable {
      handle(writer, client, to, stats, std::move(r));
    });
  }
  for (auto& t : workers) t.join();
  auto written = writer->awaitCount(n);
  ASSERT_EQ(written.size(), static_cast<std::size_t>(n));
  std::set<std::string> ids;
  for (const auto& w : written) {
    EXPECT_EQ(w.resp.StatusCode, 200) << w.resp.Error;
    EXPECT_EQ(body(w.resp), w.resp.ID);
    ids.insert(w.resp.ID);
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(n));
  EXPECT_EQ(stats.open.load(), 0);
  EXPECT_EQ(stats.errors.load(), 0u);
}

TEST(forwardTimeLimit, BodyStillStreamingAtTheLimitIsAFailure) {
  peers::localApp app;
  app.route("/slow", peers::localApp::stalledBody(100000, 1000));
  app.route("/silent", [](peers::exchange& ex) {
    ex.stall(std::chrono::seconds(30));
    ex.close();
  });
  tunnelStats stats;
  auto writer = std::make_shared<recordingWriter>(stats);
  auto client = testing_support::clientOnOwnLoop(std::chrono::milliseconds(800));
  auto to = *net::parseURL(app.url());

  protocol::Request r;
  r.ID = "slow";
  r.Method = "GET";
  r.Path = "/slow";
  stats.open = 2;
  handle(writer, client, to, stats, r);
  writer->awaitCount(1);  // one after the other: the answers keep their order
  r.ID = "silent";
  r.Path = "/silent";
  handle(writer, client, to, stats, r);

  auto written = writer->awaitCount(2);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].resp.StatusCode, 502);
  EXPECT_EQ(written[0].resp.Error, "Get \"" + app.url() +
                                       "/slow\": time limit reached while reading the body, "
                                       "after 1000 of 100000 body bytes");
  EXPECT_EQ(written[0].resp.BodyB64, "") << "no part of a cut body is passed on";
  ASSERT_TRUE(written[0].resp.Header);
  EXPECT_TRUE(written[0].resp.Header->empty());
  EXPECT_EQ(written[1].resp.StatusCode, 502);
  EXPECT_THAT(written[1].resp.Error, ::testing::StartsWith("Get \"" + app.url() + "/silent\": "));
  EXPECT_THAT(written[1].resp.Error, ::testing::HasSubstr("timed out"));
  EXPECT_EQ(stats.errors.load(), 2u);
  EXPECT_EQ(stats.open.load(), 0);
}

TEST(forwardTimeLimit, RedirectsShareOneBudget) {
  peers::localApp app;
  app.route("/late-redirect", [](peers::exchange& ex) {
    ex.stall(std::chrono::milliseconds(1500));
    ex.reply(302, {{"Location", "/silent"}}, "");
  });
  app.route("/silent", [](peers::exchange& ex) {
    ex.stall(std::chrono::seconds(30));
    ex.close();
  });
  tunnelStats stats;
  auto writer = std::make_shared<recordingWriter>(stats);
  auto client = testing_support::clientOnOwnLoop(std::chrono::seconds(2));
  protocol::Request r;
  r.ID = "budget";
  r.Path = "/late-redirect";
  stats.open = 1;
  auto started = std::chrono::steady_clock::now();
  handle(writer, client, *net::parseURL(app.url()), stats, r);
  auto written = writer->awaitCount(1);
  auto took = std::chrono::steady_clock::now() - started;

  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].resp.StatusCode, 502);
  EXPECT_THAT(written[0].resp.Error, ::testing::StartsWith("Get \"" + app.url() + "/silent\": "));
  // A fresh limit per hop would take 3.5 s; the second hop gets only what is left of 2 s.
  EXPECT_LT(took, std::chrono::milliseconds(3000));
  EXPECT_EQ(app.requests().size(), 2u);
}
