#include "net/http/http1_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace net {
namespace {

using ::testing::StartsWith;
using kind = transferEnd::kind;

struct read {
  kind how = kind::complete;
  std::string cause;
  int status = 0;
  std::string body;
  bool reusable = false;
  std::size_t leftover = 0;
  bool ended = false;
};

// Feeds bytes in pieces of at most step bytes (0: all at once), then the connection's end
// when closed.
read readAll(std::string_view bytes, std::size_t step, bool closed, bool isHead = false) {
  answerReader answer(false, isHead);
  http1Reader reader(answer, isHead);
  read out;
  std::size_t at = 0;
  while (at < bytes.size() && !reader.ended()) {
    std::size_t n = step == 0 ? bytes.size() - at : std::min(step, bytes.size() - at);
    std::size_t used = reader.feed(bytes.substr(at, n));
    if (reader.ended()) out.leftover = bytes.size() - at - used;
    at += n;
  }
  if (closed) reader.connectionEnded();
  out.ended = reader.ended();
  out.how = reader.outcome().how;
  out.cause = reader.outcome().cause;
  out.status = answer.status();
  out.body = answer.body();
  out.reusable = reader.reusable();
  return out;
}

read answered(int status, std::string body, bool reusable, std::size_t leftover = 0) {
  read r;
  r.status = status;
  r.body = std::move(body);
  r.reusable = reusable;
  r.leftover = leftover;
  return r;
}

read failed(kind how, std::string cause, int status = 0, std::string body = {}) {
  read r;
  r.how = how;
  r.cause = std::move(cause);
  r.status = status;
  r.body = std::move(body);
  return r;
}

struct row {
  const char* name;
  std::string bytes;
  bool closed;  // the app closes the connection after the bytes
  read want;
};

const std::string ok = "HTTP/1.1 200 OK\r\n";

TEST(http1Reader, FramesAnswersAsTheirHeadSays) {
  const std::vector<row> rows = {
      {"length", ok + "Content-Length: 5\r\n\r\nhello", false, answered(200, "hello", true)},
      {"bytes after the answer", ok + "Content-Length: 2\r\n\r\nhiEXTRA", false,
       answered(200, "hi", true, 5)},
      {"chunked, extension and trailer",
       ok + "Transfer-Encoding: chunked\r\n\r\n2;a=b\r\nhi\r\n3\r\n th\r\n0\r\nX-T: 1\r\n\r\n",
       false, answered(200, "hi th", true)},
      {"chunked wins over a length",
       ok + "Content-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n", false,
       answered(200, "hi", true)},
      {"until the connection ends", ok + "\r\nall of it", true, answered(200, "all of it", false)},
      {"HTTP/1.0 closes", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi", false,
       answered(200, "hi", false)},
      {"HTTP/1.0 kept alive",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nhi", false,
       answered(200, "hi", true)},
      {"Connection: close", ok + "Connection: Keep-Alive, close\r\nContent-Length: 2\r\n\r\nhi",
       false, answered(200, "hi", false)},
      {"interim head first", "HTTP/1.1 100 Continue\r\n\r\n" + ok + "Content-Length: 2\r\n\r\nhi",
       false, answered(200, "hi", true)},
      {"bare line feeds, no reason, lower case", "http/1.1 201\nContent-Length: 2\n\nhi", false,
       answered(201, "hi", true)},
      {"no body: 204", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", false,
       answered(204, "", true)},
      {"no body: 304", "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n", false,
       answered(304, "", true)},
      {"an empty reply", "", true, failed(kind::failed, "Empty reply from server")},
      {"closed inside the head", ok, true,
       failed(kind::failed, "server closed the connection before an answer", 200)},
      {"not HTTP", "garbage\r\n\r\n", false,
       failed(kind::failed, "Received HTTP/0.9 when not allowed")},
      {"a bad version", "HTTP/1.x 200 OK\r\n", false,
       failed(kind::failed, "Unsupported HTTP version in response")},
      {"a bad code", "HTTP/1.1 abc OK\r\n", false,
       failed(kind::failed, "Unsupported response code in HTTP response")},
      {"a code below 100", "HTTP/1.1 099 X\r\n", false,
       failed(kind::failed, "Unsupported response code in HTTP response")},
      {"a bad length", ok + "Content-Length: -1\r\n\r\n", false,
       failed(kind::failed, "Invalid Content-Length: value", 200)},
      {"a body cut short", ok + "Content-Length: 10\r\n\r\nabc", true,
       failed(kind::cutShort, "", 200, "abc")},
      {"a chunk cut short", ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nab", true,
       failed(kind::cutShort, "", 200, "ab")},
      {"a bad chunk size", ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", false,
       failed(kind::failed, "Illegal or missing hexadecimal sequence in chunked-encoding", 200)},
      {"a chunk longer than its size", ok + "Transfer-Encoding: chunked\r\n\r\n1\r\nhi\r\n", false,
       failed(kind::failed, "chunk data longer than its size", 200, "h")},
      {"another transfer coding", ok + "Transfer-Encoding: gzip, chunked\r\n\r\n", false,
       failed(kind::failed, "unsupported transfer encoding \"gzip\"", 200)},
      {"a head too large", ok + std::string(http1Reader::maxHeadBytes, 'a') + "\r\n\r\n", false,
       failed(kind::failed, "Too large response headers: ", 200)},
  };
  for (const auto& r : rows) {
    for (std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
      SCOPED_TRACE(std::string(r.name) + ", pieces of " + std::to_string(step));
      auto got = readAll(r.bytes, step, r.closed);
      EXPECT_TRUE(got.ended);
      EXPECT_EQ(got.how, r.want.how);
      // The size a head too large is refused at depends on the pieces.
      EXPECT_THAT(got.cause, StartsWith(r.want.cause));
      if (r.want.cause.empty()) {
        EXPECT_EQ(got.cause, "");
      }
      EXPECT_EQ(got.status, r.want.status);
      EXPECT_EQ(got.body, r.want.body);
      EXPECT_EQ(got.reusable, r.want.reusable);
      // Fed in pieces, the bytes after the answer are those of the piece it ended in.
      if (step == 0 && r.want.how == kind::complete) {
        EXPECT_EQ(got.leftover, r.want.leftover);
      }
    }
  }
}

TEST(http1Reader, AnswersToHeadHaveNoBody) {
  auto got = readAll(ok + "Content-Length: 10\r\n\r\n", 0, false, true);
  EXPECT_TRUE(got.ended);
  EXPECT_EQ(got.how, kind::complete);
  EXPECT_TRUE(got.reusable);
}

TEST(http1Reader, TimeLimitAndFailuresSayWhereTheyCame) {
  answerReader inHead(false, false);
  http1Reader headReader(inHead, false);
  headReader.feed("HTTP/1.1 200 OK\r\n");
  headReader.timedOut(std::chrono::milliseconds(800));
  EXPECT_EQ(headReader.outcome().how, kind::failed);
  EXPECT_EQ(headReader.outcome().cause,
            "Operation timed out after 800 milliseconds with 17 bytes received (Client.Timeout "
            "exceeded while awaiting headers)");

  answerReader inBody(false, false);
  http1Reader bodyReader(inBody, false);
  bodyReader.feed(ok + "Content-Length: 10\r\n\r\nabc");
  bodyReader.timedOut(std::chrono::milliseconds(800));
  EXPECT_EQ(bodyReader.outcome().how, kind::timedOut);

  answerReader reset(false, false);
  http1Reader resetReader(reset, false);
  resetReader.feed(ok + "Content-Length: 10\r\n\r\nabc");
  resetReader.connectionFailed("Recv failure: Connection reset by peer");
  EXPECT_EQ(resetReader.outcome().how, kind::failed);
  EXPECT_EQ(resetReader.outcome().cause, "Recv failure: Connection reset by peer");
  EXPECT_FALSE(resetReader.reusable());
}

}  // namespace
}  // namespace net
