// The tunnel as a transparent proxy: a redirect reaches the visitor as the app sent it (not
// followed, its cookies and Location kept), and an encoded body passes untouched, with
// nothing added to what the visitor accepts.

#include <gtest/gtest.h>

#include "peers/local_app.h"
#include "streams/stream_rig.h"
#include "streams/visitor.h"

namespace streams {
namespace {

std::vector<peers::recordedRequest> requestsFor(const peers::localApp& app, std::string_view path) {
  std::vector<peers::recordedRequest> out;
  for (auto& r : app.requests())
    if (r.path == path) out.push_back(r);
  return out;
}

TEST(TransparentProxying, ARedirectReachesTheVisitorAsTheAppSentIt) {
  peers::localApp app, elsewhere;
  streamRig rig(app.url());
  ASSERT_TRUE(rig.ready()) << rig.logs();
  // To the app's own origin, and to another one the client could reach.
  for (const std::string& location : {std::string("/home"), elsewhere.url() + "/home"}) {
    SCOPED_TRACE(location);
    app.route("/login", [location](peers::exchange& ex) {
      ex.reply(302,
               {{"Location", location},
                {"Set-Cookie", "session=5f2a; Path=/; HttpOnly"},
                {"Set-Cookie", "theme=dark"}},
               "moved");
    });
    visitor v(rig.publicPort());
    ASSERT_TRUE(v.send(requestHead("GET", "/login", streamRig::host)));
    std::string body;
    v.expect([&](std::string_view piece) { body += piece; });
    ASSERT_EQ(toString(v.read(10s)), "complete") << rig.logs();
    EXPECT_EQ(v.status(), 302);
    EXPECT_EQ(v.header("Location"), location);
    EXPECT_EQ(v.values("Set-Cookie"),
              (std::vector<std::string>{"session=5f2a; Path=/; HttpOnly", "theme=dark"}));
    EXPECT_EQ(body, "moved");
  }
  EXPECT_EQ(requestsFor(app, "/home").size(), 0u) << "the client followed the redirect";
  EXPECT_EQ(elsewhere.requests().size(), 0u) << "the client followed the redirect";
}

TEST(TransparentProxying, AnEncodedBodyPassesUntouched) {
  // "hello, compressed" in gzip, as the app has it.
  const std::string gzipped(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\xd7\x51\x48\xce\xcf\x2d\x28"
      "\x4a\x2d\x2e\x4e\x4d\x01\x00\x12\x7e\x19\x78\x11\x00\x00\x00",
      37);
  peers::localApp app;
  app.route("/page",
            peers::localApp::text(200, gzipped,
                                  {{"Content-Encoding", "gzip"}, {"Content-Type", "text/plain"}}));
  streamRig rig(app.url());
  ASSERT_TRUE(rig.ready()) << rig.logs();
  for (std::string accept : {"", "gzip"}) {
    SCOPED_TRACE("Accept-Encoding: " + accept);
    visitor v(rig.publicPort());
    ASSERT_TRUE(v.send(requestHead("GET", "/page", streamRig::host,
                                   accept.empty() ? "" : "Accept-Encoding: " + accept + "\r\n")));
    std::string body;
    v.expect([&](std::string_view piece) { body += piece; });
    ASSERT_EQ(toString(v.read(10s)), "complete") << rig.logs();
    EXPECT_EQ(v.status(), 200);
    EXPECT_EQ(v.header("Content-Encoding"), "gzip");
    EXPECT_EQ(v.header("Content-Length"), std::to_string(gzipped.size()));
    EXPECT_TRUE(body == gzipped) << "a body of " << body.size() << " bytes";
  }
  const auto seen = requestsFor(app, "/page");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].values("Accept-Encoding"), std::vector<std::string>{});
  EXPECT_EQ(seen[1].values("Accept-Encoding"), std::vector<std::string>{"gzip"});
}

}  // namespace
}  // namespace streams
