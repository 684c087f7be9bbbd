/*
 * Packs text, feeds it to a gunzipper in pieces of a chosen size and compares the output, for
 * whole, joined, damaged and cut-off input.
 */
#include "net/gzip.h"

#include <gtest/gtest.h>

#include "peers/local_app.h"

namespace net {
namespace {

std::string pack(std::string_view data) {
  return peers::gzipCompress(data);
}

// Stops at the first piece that feed refuses, since none may follow it; empty input never reaches
// feed, so ok ends up true.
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
  for (std::size_t piece : {1, 7, 4096, 1 << 20}) {
    EXPECT_EQ(feedInPieces(pack(text), piece), text) << piece;
  }
  EXPECT_EQ(feedInPieces(pack("first ") + pack("second"), 5), "first second");
  EXPECT_EQ(feedInPieces("", 1), "");
}

TEST(gunzipper, KeepsWhatWasDecodedBeforeCorruptData) {
  std::string text(100000, 'a');
  std::string packed = pack(text) + "garbage after the member";
  bool ok = true;
  EXPECT_EQ(feedInPieces(packed, 1000, &ok), text);
  EXPECT_FALSE(ok);

  std::string truncated = pack(text);
  // Half a member is merely unfinished: feed reports no corruption, and the output is a prefix of
  // text whose length the test leaves open.
  truncated.resize(truncated.size() / 2);
  std::string partial = feedInPieces(truncated, 1000, &ok);
  EXPECT_TRUE(ok) << "a short body is no corruption by itself";
  EXPECT_EQ(partial, text.substr(0, partial.size()));
}

}  // namespace
}  // namespace net
