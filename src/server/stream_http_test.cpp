/*
 * Checks how a visitor's request becomes a request head and how a client's answer head becomes the
 * text and body framing a visitor gets. Two small helpers build the inputs. The answer test runs a
 * table of cases through visitorAnswerHead and compares framing and single header lines, then
 * tries heads that must be refused. The tests share no state, so they can run in any order.
 */
#include "server/stream_http.h"

#include <gtest/gtest.h>

namespace {

using namespace server;
using protocol::HeaderMap;
using protocol::stream::AnswerHead;

// The host and peer address set here come back in the expected heads, the address as
// X-Forwarded-For, so change both sides together.
publicRequest requestWith(std::vector<publicRequest::field> fields) {
  publicRequest r;
  r.method = "GET";
  r.target = "/p";
  r.host = "a.t.example";
  r.fields = std::move(fields);
  r.peerAddress = "203.0.113.7";
  return r;
}

TEST(ServerStreamHttp, RequestHeadsKeepLengthAndTheUpgradePair) {
  // X-Hop is an ordinary name that becomes hop-by-hop only because Connection lists it. The blanks
  // around the 0 show that a value is trimmed on its way through.
  auto r = requestWith({{"Host", "a.t.example"},
                        {"Upgrade", "websocket"},
                        {"Connection", "keep-alive, Upgrade, X-Hop"},
                        {"X-Hop", "1"},
                        {"Keep-Alive", "5"},
                        {"content-length", " 0 "},
                        {"X-App", "yes"}});
  EXPECT_FALSE(asksUpgrade(r, 11, true));   // with a body: an ordinary request
  EXPECT_FALSE(asksUpgrade(r, 10, false));  // HTTP/1.0 has no upgrades
  ASSERT_TRUE(asksUpgrade(r, 11, false));
  auto up = streamRequestHead(r, true);
  // The whole map is compared, so a field that leaks through fails as surely as a missing one:
  // Host must be left out of the fields, and Keep-Alive and X-Hop must be gone.
  const HeaderMap upgraded{{"Connection", {"Upgrade"}},
                           {"Upgrade", {"websocket"}},
                           {"X-App", {"yes"}},
                           {"X-Forwarded-For", {"203.0.113.7"}},
                           {"X-Forwarded-Proto", {"http"}},
                           {"content-length", {"0"}}};
  EXPECT_EQ(up.Header, upgraded);
  EXPECT_EQ(up.Host, "a.t.example");
  EXPECT_EQ(up.Scheme, "http");

  // Without the upgrade, the same fields lose the Upgrade pair too, while the length stays.
  auto plain = streamRequestHead(r, false);
  EXPECT_FALSE(plain.Header.contains("Upgrade"));
  EXPECT_FALSE(plain.Header.contains("Connection"));
  EXPECT_FALSE(plain.Header.contains("X-Hop"));
  EXPECT_TRUE(plain.Header.contains("content-length"));
}

// The date stays empty here; the table's loop sets it on its own copy of the context.
answerContext context(bool keepAlive, unsigned version = 11, bool head = false,
                      bool upgrade = false) {
  answerContext c;
  c.keepAlive = keepAlive;
  c.version = version;
  c.headRequest = head;
  c.upgradeAsked = upgrade;
  return c;
}

TEST(ServerStreamHttp, AnswerHeadsChooseTheirFraming) {
  const struct {
    std::string name;
    AnswerHead head;
    answerContext context;
    bodyFraming framing;
    std::vector<std::string> lines;  // in the head, besides the status line
    // Field names without a colon; the search adds it.
    std::vector<std::string> absent;
  } cases[] = {
      {"length",
       {200, {{"Content-Length", {"5"}}, {"Keep-Alive", {"t"}}, {"X-A", {"1"}}}},
       context(true),
       bodyFraming::length,
       {"Content-Length: 5", "X-A: 1"},
       {"Keep-Alive", "Connection"}},
      {"chunked",
       {200, {}},
       context(true),
       bodyFraming::chunked,
       {"Transfer-Encoding: chunked"},
       {"Content-Length", "Connection"}},
      {"HTTP/1.0 till the end",
       {200, {}},
       context(true, 10),
       bodyFraming::close,
       {"Connection: close"},
       {"Transfer-Encoding"}},
      {"HTTP/1.0 kept alive",
       {200, {{"Content-Length", {"0"}}}},
       context(true, 10),
       bodyFraming::length,
       {"Connection: keep-alive"},
       {}},
      {"HEAD keeps its length",
       {200, {{"Content-Length", {"99"}}}},
       context(true, 11, true),
       bodyFraming::none,
       {"Content-Length: 99"},
       {}},
      {"204 without length",
       {204, {{"Content-Length", {"3"}}}},
       context(true),
       bodyFraming::none,
       {},
       {"Content-Length"}},
      {"closing",
       {200, {{"Content-Length", {"1"}}}},
       context(false),
       bodyFraming::length,
       {"Connection: close"},
       {}},
      {"101 keeps the pair",
       {101, {{"Connection", {"Upgrade"}}, {"Upgrade", {"websocket"}}}},
       context(true, 11, false, true),
       bodyFraming::pipe,
       {"Connection: Upgrade", "Upgrade: websocket"},
       {}},
      {"3xx as it came",
       {302, {{"Location", {"/login"}}, {"Set-Cookie", {"a=1", "b=2"}}}},
       context(true),
       bodyFraming::chunked,
       {"Location: /login", "Set-Cookie: a=1", "Set-Cookie: b=2"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto with = c.context;
    with.date = "Fri, 01 Jan 2027 00:00:00 GMT";
    auto a = visitorAnswerHead(c.head, with);
    ASSERT_TRUE(a) << a.error().text;
    EXPECT_EQ(a->framing, c.framing);
    EXPECT_TRUE(a->head.starts_with(with.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ")) << a->head;
    EXPECT_TRUE(a->head.ends_with("\r\n\r\n"));
    EXPECT_NE(a->head.find("\r\nDate: Fri, 01 Jan 2027 00:00:00 GMT\r\n"), std::string::npos);
    // The line ends on both sides make this a whole-line match: "Content-Length: 5" would not be
    // found in "Content-Length: 50".
    for (const auto& l : c.lines)
      EXPECT_NE(a->head.find("\r\n" + l + "\r\n"), std::string::npos) << l << "\n" << a->head;
    // The line end before and the colon after tie the match to a field name, so the same word
    // inside a value does not count.
    for (const auto& n : c.absent)
      EXPECT_EQ(a->head.find("\r\n" + n + ":"), std::string::npos) << n << "\n" << a->head;
  }
  EXPECT_TRUE(
      visitorAnswerHead({200, {}}, context(true)).value().head.starts_with("HTTP/1.1 200 OK\r\n"));
  // A status without a known reason phrase still keeps the space after the number.
  EXPECT_TRUE(
      visitorAnswerHead({799, {}}, context(true)).value().head.starts_with("HTTP/1.1 799 \r\n"));

  // What cannot be framed, or was not asked for, is refused.
  EXPECT_FALSE(visitorAnswerHead({200, {{"Content-Length", {"1", "2"}}}}, context(true)));
  EXPECT_FALSE(visitorAnswerHead({200, {{"Content-Length", {"x"}}}}, context(true)));
  // Refused because context(true) leaves upgradeAsked false.
  EXPECT_FALSE(visitorAnswerHead({101, {}}, context(true)));
  // Repeated lengths that agree count as one number; the 1 and 2 above do not.
  EXPECT_TRUE(visitorAnswerHead({200, {{"Content-Length", {"2", "2"}}}}, context(true)));
}

TEST(ServerStreamHttp, ChunkFraming) {
  EXPECT_EQ(chunkHeader(1), "1\r\n");
  // The size is written in hexadecimal without padding: 65536 is 0x10000.
  EXPECT_EQ(chunkHeader(65536), "10000\r\n");
}

}  // namespace
