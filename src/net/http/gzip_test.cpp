/*
 * Exercises the streaming gzip decoder on input built in memory, so no connection is needed. One
 * test decodes valid data cut into pieces of several sizes; the other runs a table of whole, cut
 * and corrupted streams. Each input gets a fresh decoder, because neither an error nor a half-read
 * member can be cleared from outside.
 */
#include "net/http/gzip.h"

#include <gtest/gtest.h>

#include "peers/local_app.h"

namespace net {
namespace {

std::string pack(std::string_view data) {
  return peers::gzipCompress(data);
}

// Stops at the first refused piece, since a decoder that has failed must not be fed again. piece
// must not be 0, or the loop would not advance.
std::string feedInPieces(std::string_view packed, std::size_t piece, bool* ok = nullptr) {
  gunzipper g;
  std::string out;
  bool good = true;
  for (std::size_t i = 0; i < packed.size() && good; i += piece) {
    good = g.feed(packed.substr(i, piece), out);
  }
  if (ok != nullptr) *ok = good;
  return out;
}

TEST(gunzipper, DecodesAnyPieceSizeAndConcatenatedMembers) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += std::to_string(i) + ",";
  // The text is 108890 bytes: a piece of 1 splits every header and trailer, while 1 << 20 hands
  // over the whole stream in one call.
  for (std::size_t piece : {1, 7, 4096, 1 << 20}) {
    EXPECT_EQ(feedInPieces(pack(text), piece), text) << piece;
  }
  EXPECT_EQ(feedInPieces(pack("first ") + pack("second"), 5), "first second");
  EXPECT_EQ(feedInPieces("", 1), "");
}

TEST(gunzipper, ChecksTheTrailerAndTellsACutStreamFromAWholeOne) {
  std::string text(100000, 'a');
  const std::string packed = pack(text);
  struct row {
    const char* what;
    std::string input;
    bool fedOk;
    bool complete;
    std::string error;
  };
  std::string badCRC = packed, badLength = packed;
  badCRC[packed.size() - 6] ^= 0x55;     // inside the CRC-32 of the trailer
  // The trailer's last four bytes hold the length, low byte first: 100000 is A0 86 01 00, so this
  // flip turns the 01 into 00 and records 34464.
  badLength[packed.size() - 2] ^= 0x01;  // inside the length of the trailer
  std::string corruptMiddle = packed;
  corruptMiddle[packed.size() / 2] ^= 0x55;
  const row rows[] = {
      {"whole", packed, true, true, ""},
      {"nothing at all", "", true, true, ""},
      {"two members", packed + pack("b"), true, true, ""},
      {"cut in the middle", packed.substr(0, packed.size() / 2), true, false,
       "unexpected end of data"},
      {"cut in the trailer", packed.substr(0, packed.size() - 3), true, false,
       "unexpected end of data"},
      {"CRC-32 wrong", badCRC, false, false, "incorrect data check"},
      {"length wrong", badLength, false, false, "incorrect length check"},
      {"garbage after a member", packed + "garbage", false, false, "incorrect header check"},
      {"not gzip", "plain text, not gzip", false, false, "incorrect header check"},
  };
  for (const auto& r : rows) {
    gunzipper g;
    std::string out;
    bool ok = true;
    for (std::size_t i = 0; i < r.input.size() && ok; i += 1000) {
      ok = g.feed(std::string_view(r.input).substr(i, 1000), out);
    }
    EXPECT_EQ(ok, r.fedOk) << r.what;
    EXPECT_EQ(g.complete(), r.complete) << r.what;
    EXPECT_EQ(g.error(), r.error) << r.what;
  }
  gunzipper middle;
  std::string out;
  bool ok = middle.feed(corruptMiddle, out);
  // The flipped byte may stop feed or merely leave the member unfinished, so either result passes.
  EXPECT_FALSE(ok && middle.complete()) << "a corrupt middle never passes as whole data";
}

}  // namespace
}  // namespace net
