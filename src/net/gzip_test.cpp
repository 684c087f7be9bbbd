#include "net/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace net {
namespace {

std::string pack(std::string_view data) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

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
  truncated.resize(truncated.size() / 2);
  std::string partial = feedInPieces(truncated, 1000, &ok);
  EXPECT_TRUE(ok) << "a short body is no corruption by itself";
  EXPECT_EQ(partial, text.substr(0, partial.size()));
}

}  // namespace
}  // namespace net
