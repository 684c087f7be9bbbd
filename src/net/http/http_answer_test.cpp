/*
 * Drives an answerReader by hand, with no transport behind it, and checks the status, fields, body
 * and refusal that come out. A case feeds head lines closed by a blank line, then body pieces or
 * bytes written into the reader's own room, and calls finish() where the end of the body matters.
 * Readers gather the body themselves except in the streamed case, where a small sink with a byte
 * limit receives it. Gzip bodies are packed on the spot, so what is inflated can be compared with
 * the text that went in.
 */
#include "net/http/http_answer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "peers/local_app.h"

namespace net {
namespace {

using ::testing::ElementsAre;

// Adds the line ends and the closing blank line itself, so callers list bare lines. The results of
// headerLine are dropped: a case about a refused head has to make its own calls to see them.
void head(answerReader& r, std::initializer_list<std::string_view> lines) {
  for (auto line : lines) r.headerLine(std::string(line) + "\r\n");
  r.headerLine("\r\n");
}

TEST(answerReader, KeepsOnlyTheFinalHeadInCanonicalForm) {
  answerReader r(false, false);
  // The blank line that closes a 1xx head does not complete the answer; the reader starts over
  // with the next status line.
  head(r, {"HTTP/1.1 100 Continue", "X-Interim: 1"});
  EXPECT_FALSE(r.headDone());
  head(r, {"HTTP/1.1 200 OK", "x-lower:  v  ", "Set-Cookie: a", "set-cookie: b",
           "X-Empty:", "Transfer-Encoding: chunked", "Bad Name: kept"});
  EXPECT_TRUE(r.headDone());
  EXPECT_EQ(r.status(), 200);
  r.bodyPiece("abc");
  // Comes after the blank line of the final head, so it counts as a trailer and must leave the
  // fields alone.
  r.headerLine("X-Trailer: late\r\n");
  const auto h = r.fields().toMap();
  EXPECT_FALSE(h.contains("X-Interim"));
  EXPECT_FALSE(h.contains("X-Trailer"));
  EXPECT_FALSE(h.contains("Transfer-Encoding"));
  EXPECT_THAT(h.at("X-Lower"), ElementsAre("v"));
  EXPECT_THAT(h.at("Set-Cookie"), ElementsAre("a", "b"));
  EXPECT_THAT(h.at("X-Empty"), ElementsAre(""));
  // A name with a space in it is no valid header token, yet the field is kept under the spelling
  // it came with.
  EXPECT_THAT(h.at("Bad Name"), ElementsAre("kept"));
  EXPECT_EQ(r.body(), "abc");
}

TEST(answerReader, HTTP2HeadsHaveNoReasonPhrase) {
  answerReader r(false, false);
  head(r, {"HTTP/2 404 ", "content-type: text/plain"});
  EXPECT_EQ(r.status(), 404);
  EXPECT_THAT(r.fields().toMap().at("Content-Type"), ElementsAre("text/plain"));
}

TEST(answerReader, RedirectsWithALocationAreFollowedAndTheirBodyDropped) {
  answerReader follow(false, false);
  head(follow, {"HTTP/1.1 307 Temporary Redirect", "Location: /next"});
  EXPECT_TRUE(follow.follow());
  follow.bodyPiece("dropped");
  EXPECT_EQ(follow.body(), "");

  answerReader emptyLocation(false, false);
  // An empty Location gives nowhere to go, so the 302 is an ordinary answer, just as without the
  // field.
  head(emptyLocation, {"HTTP/1.1 302 Found", "Location:"});
  EXPECT_FALSE(emptyLocation.follow());
  answerReader noLocation(false, false);
  head(noLocation, {"HTTP/1.1 302 Found"});
  EXPECT_FALSE(noLocation.follow());
}

TEST(answerReader, ADeclaredLengthReservesOnlyABoundedAmount) {
  answerReader small(false, false);
  head(small, {"HTTP/1.1 200 OK", "Content-Length: 1000"});
  // Read before any body piece arrives, so the capacity is what the head alone caused to be
  // reserved.
  EXPECT_GE(small.body().capacity(), 1000u);

  // An app that announces a gigabyte and sends five bytes does not get a gigabyte of memory.
  answerReader huge(false, false);
  head(huge, {"HTTP/1.1 200 OK", "Content-Length: 1000000000"});
  EXPECT_LE(huge.body().capacity(), answerReader::maxReserved);
  EXPECT_TRUE(huge.bodyPiece("hello"));
  EXPECT_EQ(huge.body(), "hello");

  // Room asked for by the caller comes on top of the length, within the same bound.
  auto twice = [](std::size_t n) { return 2 * n; };
  answerReader roomy(false, false, twice);
  head(roomy, {"HTTP/1.1 200 OK", "Content-Length: 1000"});
  EXPECT_GE(roomy.body().capacity(), 2000u);
  answerReader roomyHuge(false, false, twice);
  head(roomyHuge, {"HTTP/1.1 200 OK", "Content-Length: 1000000000"});
  // The doubling asks for 2,000,000,000 bytes here; the bound applies to the result of the
  // caller's function, not just to the announced length.
  EXPECT_LE(roomyHuge.body().capacity(), answerReader::maxReserved);
}

TEST(answerReader, InflatesOnlyGzipItAskedFor) {
  std::string packed(64, '\0');
  uLongf size = packed.size();
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // zlib wrapper.
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string text = "hello";
  z.next_in = reinterpret_cast<Bytef*>(text.data());
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(packed.data());
  z.avail_out = static_cast<uInt>(size);
  deflate(&z, Z_FINISH);
  // Cuts the 64-byte buffer to what deflate wrote; the zero bytes left over would otherwise follow
  // the end of the gzip stream.
  packed.resize(z.total_out);
  deflateEnd(&z);

  answerReader asked(true, false);
  // The coding's name is matched whatever its case.
  head(asked, {"HTTP/1.1 200 OK", "Content-Encoding: GZIP", "Content-Length: 25"});
  EXPECT_TRUE(asked.bodyPiece(packed));
  EXPECT_EQ(asked.body(), "hello");
  // Both fields described the packed bytes; with the body inflated to 5 bytes, a length of 25
  // would be wrong for whoever reads the answer.
  EXPECT_FALSE(asked.fields().toMap().contains("Content-Encoding"));
  EXPECT_FALSE(asked.fields().toMap().contains("Content-Length"));
  // The gzip stream ended with the piece before, and these further bytes are not gzip, so they are
  // refused.
  EXPECT_FALSE(asked.bodyPiece("not gzip at all"));

  answerReader notAsked(false, false);
  head(notAsked, {"HTTP/1.1 200 OK", "Content-Encoding: gzip"});
  notAsked.bodyPiece(packed);
  EXPECT_EQ(notAsked.body(), packed);
  EXPECT_THAT(notAsked.fields().toMap().at("Content-Encoding"), ElementsAre("gzip"));
}

TEST(answerReader, DifferentContentLengthsRefuseTheAnswer) {
  struct row {
    std::vector<std::string_view> lines;
    // The exact cause expected, or nullopt when the answer is to be accepted.
    std::optional<std::string> refusal;
  };
  const row rows[] = {
      {{"Content-Length: 5", "Content-Length: 5"}, std::nullopt},
      {{"Content-Length: 5, 5"}, std::nullopt},
      {{"Content-Length: 5", "Content-Length: 6"},
       R"(invalid answer: different Content-Length values "5" and "6")"},
      {{"Content-Length: 5,6"}, R"(invalid answer: different Content-Length values "5" and "6")"},
  };
  for (const auto& r : rows) {
    answerReader reader(false, false);
    bool ok = reader.headerLine("HTTP/1.1 200 OK\r\n");
    // The call stands left of the && so that the remaining lines are still fed after a false; ok
    // then stays false to the end.
    for (auto line : r.lines) ok = reader.headerLine(std::string(line) + "\r\n") && ok;
    ok = reader.headerLine("\r\n") && ok;
    EXPECT_EQ(ok, !r.refusal) << r.lines[0];
    EXPECT_EQ(reader.refusal(), r.refusal);
    EXPECT_EQ(reader.bodyPiece("hello"), !r.refusal) << "nothing more is taken once refused";
  }
}

TEST(answerReader, AGzipBodyMustEndWhereItsStreamEnds) {
  answerReader cut(true, false);
  head(cut, {"HTTP/1.1 200 OK", "Content-Encoding: gzip"});
  std::string packed = peers::gzipCompress("hello, world");
  // The last four bytes of a gzip stream hold the length of the text, after all the compressed
  // data. Without them the piece still inflates without error, and only finish() can tell that the
  // stream is incomplete.
  EXPECT_TRUE(cut.bodyPiece(packed.substr(0, packed.size() - 4)));
  EXPECT_FALSE(cut.finish());
  EXPECT_EQ(cut.refusal(), "corrupt compressed data: unexpected end of data");

  answerReader whole(true, false);
  head(whole, {"HTTP/1.1 200 OK", "Content-Encoding: gzip"});
  EXPECT_TRUE(whole.bodyPiece(packed));
  EXPECT_TRUE(whole.finish());
  EXPECT_EQ(whole.body(), "hello, world");
  // Counts the packed bytes, not the 12 that came out.
  EXPECT_EQ(whole.wireBytes(), packed.size());
}

// The transport reads long bodies into room at the body's end: what it wrote is the body,
// within the memory a length reserved and past it.
TEST(answerReader, BodyRoomHoldsWhatWasWrittenIntoIt) {
  for (const char* length : {"Content-Length: 40", "X-No-Length: 1"}) {
    SCOPED_TRACE(length);
    answerReader r(false, false);
    head(r, {"HTTP/1.1 200 OK", length});
    std::string expected;
    for (int i = 0; i < 40; ++i) {
      // The room asked for cycles through 7, 107, 207, 307 and 407 bytes while 0 to 6 are written,
      // so there is always some to give back. Over the 40 rounds that makes 115 bytes, and the
      // "xy" pieces add 28: 143 in all, well past the 40 announced in the first pass.
      const std::size_t n = 7 + static_cast<std::size_t>(i % 5) * 100;
      char* room = r.bodyRoom(n);
      ASSERT_NE(room, nullptr);
      const std::size_t got = static_cast<std::size_t>(i % 7);
      std::fill_n(room, got, static_cast<char>('a' + i % 26));
      // Must come before the next bodyPiece: until then the body's end is still open for writing.
      // With got at 0 the whole room is returned and the body stays as it was.
      r.bodyRoomFilled(n, got);
      expected.append(got, static_cast<char>('a' + i % 26));
      // Mixes in ordinary pieces, which must land right after the bytes written in place.
      if (i % 3 == 0) {
        ASSERT_TRUE(r.bodyPiece("xy"));
        expected += "xy";
      }
    }
    EXPECT_EQ(r.body(), expected);
    EXPECT_EQ(r.wireBytes(), expected.size());
  }

  answerReader inflated(true, false);
  head(inflated, {"HTTP/1.1 200 OK", "Content-Encoding: gzip"});
  EXPECT_EQ(inflated.bodyRoom(10), nullptr) << "an inflated body is not read in place";
}

// What a streamed sink hears, and how it refuses: past its limit it names a cause.
class limitedSink final : public answerSink {
 public:
  explicit limitedSink(std::size_t limit) : limit_(limit) {}
  void head(int s, headFields f) override {
    status = s;
    fields = std::move(f);
  }
  // Appends before it checks, so the piece that crosses the limit is still in body. With a limit
  // of 5, "abc" passes and "defg" brings it to 7 and sets the refusal.
  void piece(std::string_view bytes) override {
    body += bytes;
    if (body.size() > limit_) refused_ = "over the limit";
  }
  void end() override {}
  void failed(Error) override {}
  // nullptr means the sink still accepts; otherwise the pointer is to the sink's own string and
  // lasts no longer than the sink.
  const std::string* refusal() const override { return refused_.empty() ? nullptr : &refused_; }

  int status = 0;
  headFields fields;
  std::string body;

 private:
  std::size_t limit_;
  std::string refused_;
};

TEST(answerReader, AStreamedAnswerGoesToItsSinkUntilTheSinkRefuses) {
  limitedSink sink(5);
  answerReader r(false, false);
  // Set before the head is fed, since the sink is to receive the head too. The reader keeps a
  // plain pointer, so the sink is declared first and outlives it.
  r.streamTo(&sink, false, "no upgrade");
  head(r, {"HTTP/1.1 302 Found", "Location: /elsewhere", "Transfer-Encoding: chunked"});
  EXPECT_FALSE(r.follow()) << "a streamed redirect reaches the sink as it came";
  EXPECT_EQ(sink.status, 302);
  // A gathered answer drops this field; a streamed one passes it on.
  EXPECT_EQ(sink.fields.first("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r.bodyRoom(16), nullptr) << "a sink that offers no room gets pieces";

  EXPECT_TRUE(r.bodyPiece("abc"));
  EXPECT_FALSE(r.bodyPiece("defg"));
  EXPECT_EQ(r.refusal(), "over the limit");
  EXPECT_FALSE(r.bodyPiece("h")) << "nothing more after a refusal";
  EXPECT_FALSE(r.finish());
  // Holds the refused piece but not "h": after a refusal the reader stops calling the sink.
  EXPECT_EQ(sink.body, "abcdefg");
}

// The answer to a HEAD has no body, whatever its Content-Length says: none is reserved.
TEST(answerReader, AHeadAnswerReservesNoBody) {
  answerReader r(false, true);
  head(r, {"HTTP/1.1 200 OK", "Content-Length: 10000000"});
  EXPECT_LT(r.body().capacity(), 10000000u);
  // The field itself survives, as it tells the caller how long the body of a GET would be.
  EXPECT_EQ(r.fields().first("Content-Length"), "10000000");
}

}  // namespace
}  // namespace net
