// An answer whose body cannot be read whole, or whose framing cannot be trusted, is no answer:
// the request fails with the cause, and nothing of the body is passed on.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "forward/forward_fixture.h"

using ::testing::ElementsAre;
using ::testing::StartsWith;

namespace {

std::string head(std::string_view lines) {
  return "HTTP/1.1 200 OK\r\n" + std::string(lines) + "\r\n";
}

// Head and body bytes as given, then the connection ends as asked.
peers::handler raw(std::string bytes, bool reset = false) {
  return [=](peers::exchange& ex) {
    ex.writeRaw(bytes);
    if (reset) {
      ex.stall(std::chrono::milliseconds(200));  // the head and the bytes are read first
      ex.reset();
    } else {
      ex.close();
    }
  };
}

}  // namespace

TEST_F(forwardTest, BodiesCutShortOrCorruptAreFailures) {
  std::string text;
  for (int i = 0; i < 30000; ++i) text += std::to_string(i * 7919 % 100003) + ",";
  const std::string packed = peers::gzipCompress(text);
  std::string badCRC = packed;
  badCRC[packed.size() - 6] ^= 0x55;
  std::string badMiddle = packed;
  badMiddle[packed.size() / 2] ^= 0x55;
  const std::string gzipHead = "Content-Encoding: gzip\r\nContent-Length: ";

  struct row {
    std::string path;
    peers::handler answer;
    std::string cause;  // after `Get "URL": `; a prefix when it ends in "..."
  };
  const row rows[] = {
      {"/cut", raw(head("Content-Length: 1000\r\n") + std::string(100, 'x')),
       "connection closed after 100 of 1000 body bytes"},
      {"/chunks-cut", raw(head("Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n"),
       "connection closed after 5 body bytes"},
      {"/reset", raw(head("Content-Length: 1000\r\n") + std::string(100, 'x'), true),
       "reading the body failed after 100 of 1000 body bytes: Recv failure: Connection reset by "
       "peer"},
      {"/gzip-crc", raw(head(gzipHead + std::to_string(packed.size()) + "\r\n") + badCRC),
       "corrupt compressed data: incorrect data check"},
      {"/gzip-middle", raw(head(gzipHead + std::to_string(packed.size()) + "\r\n") + badMiddle),
       "corrupt compressed data: ..."},
      {"/gzip-short",
       raw(head(gzipHead + std::to_string(packed.size() / 2) + "\r\n") +
           packed.substr(0, packed.size() / 2)),
       "corrupt compressed data: unexpected end of data"},
      {"/gzip-cut",
       raw(head(gzipHead + std::to_string(packed.size()) + "\r\n") +
           packed.substr(0, packed.size() / 2)),
       "connection closed after " + std::to_string(packed.size() / 2) + " of " +
           std::to_string(packed.size()) + " body bytes"},
      {"/two-lengths", raw(head("Content-Length: 5\r\nContent-Length: 6\r\n") + "hello"),
       "invalid answer: different Content-Length values \"5\" and \"6\""},
      {"/length-list", raw(head("Content-Length: 5, 7\r\n") + "hello"),
       "invalid answer: different Content-Length values \"5\" and \"7\""},
  };
  std::uint64_t errors = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    app.route(r.path, r.answer);
    auto w = forward(request("GET", r.path));
    EXPECT_EQ(w.resp.StatusCode, 502);
    ASSERT_TRUE(w.resp.Header);
    EXPECT_TRUE(w.resp.Header->empty());
    EXPECT_EQ(w.resp.BodyB64, "");
    const std::string prefix = "Get \"" + app.url() + r.path + "\": ";
    if (r.cause.ends_with("...")) {
      EXPECT_THAT(w.resp.Error, StartsWith(prefix + r.cause.substr(0, r.cause.size() - 3)));
    } else {
      EXPECT_EQ(w.resp.Error, prefix + r.cause);
    }
    EXPECT_EQ(w.errorsAtWrite, ++errors) << "counted before the write";
    EXPECT_EQ(w.openAtWrite, 1);
  }
  EXPECT_EQ(stats.open.load(), 0);
}

TEST_F(forwardTest, WholeAnswersStillPassWhateverTheyCarry) {
  const std::string packed = peers::gzipCompress("hello");
  std::string badCRC = packed;
  badCRC[packed.size() - 6] ^= 0x55;
  // Repeated identical lengths frame the body as well as one.
  app.route("/same-lengths",
            raw(head("Content-Length: 5\r\nContent-Length: 5\r\n") + "hello", false));
  // Compressed data asked for by the local application's client passes through untouched.
  app.route("/gzip-passed", [&](peers::exchange& ex) {
    ex.reply(200, {{"Content-Encoding", "gzip"}}, badCRC);
  });
  // A body that ends with the connection, without a length, is whole.
  app.route("/until-close", raw(head("") + "all of it"));
  // An empty gzip body (a 204, or a head-only answer) is no corrupt stream.
  app.route("/gzip-empty", raw(head("Content-Encoding: gzip\r\nContent-Length: 0\r\n")));

  auto same = forward(request("GET", "/same-lengths"));
  EXPECT_EQ(same.resp.StatusCode, 200);
  EXPECT_EQ(body(same.resp), "hello");
  EXPECT_THAT(same.resp.Header->values("Content-Length"), ElementsAre("5", "5"));

  auto passed = forward(request("GET", "/gzip-passed", {{"Accept-Encoding", {"gzip"}}}));
  EXPECT_EQ(passed.resp.StatusCode, 200);
  EXPECT_EQ(body(passed.resp), badCRC);

  auto untilClose = forward(request("GET", "/until-close"));
  EXPECT_EQ(untilClose.resp.StatusCode, 200);
  EXPECT_EQ(body(untilClose.resp), "all of it");

  auto empty = forward(request("GET", "/gzip-empty"));
  EXPECT_EQ(empty.resp.StatusCode, 200);
  EXPECT_EQ(empty.resp.Error, "");
  EXPECT_EQ(body(empty.resp), "");

  EXPECT_EQ(stats.errors.load(), 0u);
}
