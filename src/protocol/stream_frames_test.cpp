#include "protocol/stream_frames.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace protocol::stream;
using namespace std::string_literals;

std::string bytes(std::initializer_list<int> b) {
  std::string out;
  for (int c : b) out.push_back(static_cast<char>(c));
  return out;
}

template <std::size_t N>
std::string str(const std::array<char, N>& a) {
  return std::string(a.data(), a.size());
}

// What a decoded frame holds, as one comparable text.
std::string describe(const frame& f) {
  if (auto* h = std::get_if<headFrame>(&f))
    return "head " + std::to_string(h->stream) + (h->end ? " end " : " ") + std::string(h->head) +
           "|" + std::string(h->body);
  if (auto* d = std::get_if<dataFrame>(&f))
    return "data " + std::to_string(d->stream) + (d->end ? " end " : " ") + std::string(d->body);
  if (auto* c = std::get_if<creditFrame>(&f))
    return "credit " + std::to_string(c->stream) + " " + std::to_string(c->increment);
  auto& r = std::get<resetFrame>(f);
  return "reset " + std::to_string(r.stream) + " " + std::to_string(r.code) + " " +
         std::string(r.reason);
}

TEST(StreamFrames, ExactBytes) {
  const struct {
    std::string encoded, want;
  } cases[] = {
      {*encodeHead(1, true, "{}", "hi"), bytes({1, 1, 0, 0, 0, 1, 0, 0, 0, 2}) + "{}hi"},
      {*encodeHead(0x01020304, false, "{\"a\":1}", ""),
       bytes({1, 0, 1, 2, 3, 4, 0, 0, 0, 7}) + "{\"a\":1}"},
      {encodeData(0xFFFFFFFF, false, "xyz"), bytes({2, 0, 0xFF, 0xFF, 0xFF, 0xFF}) + "xyz"},
      {encodeData(7, true, ""), bytes({2, 1, 0, 0, 0, 7})},
      {str(encodeCredit(258, 0x7FFFFFFF)), bytes({3, 0, 0, 0, 1, 2, 0x7F, 0xFF, 0xFF, 0xFF})},
      {encodeReset(9, resetCode::failed, "gone"), bytes({4, 0, 0, 0, 0, 9, 0, 2}) + "gone"},
      {str(dataHeader(5, true)), bytes({2, 1, 0, 0, 0, 5})},
      {str(headHeader(5, false, 300)), bytes({1, 0, 0, 0, 0, 5, 0, 0, 1, 44})},
  };
  for (const auto& c : cases) EXPECT_EQ(c.encoded, c.want);
}

TEST(StreamFrames, RoundTrips) {
  const std::string piece(maxPiece, 'p');
  const std::string head(maxHeadText, ' ');
  const struct {
    std::string encoded, want;
  } cases[] = {
      {*encodeHead(1, true, "{\"x\":2}", "body"), "head 1 end {\"x\":2}|body"},
      {*encodeHead(3, false, "{}", ""), "head 3 {}|"},
      {*encodeHead(4, false, head, piece), "head 4 " + head + "|" + piece},
      {encodeData(2, false, "\0\xff"s), "data 2 \0\xff"s},
      {encodeData(2, true, ""), "data 2 end "},
      {encodeData(0xFFFFFFFF, true, piece), "data 4294967295 end " + piece},
      {str(encodeCredit(6, 1)), "credit 6 1"},
      {str(encodeCredit(6, maxCredit)), "credit 6 2147483647"},
      {encodeReset(8, resetCode::cancel, ""), "reset 8 1 "},
      {encodeReset(8, resetCode::tooLarge, "caf\u00e9"), "reset 8 6 caf\u00e9"},
  };
  for (const auto& c : cases) {
    auto got = decodeFrame(c.encoded);
    ASSERT_TRUE(got) << c.want.substr(0, 40) << ": " << got.error().text;
    EXPECT_EQ(describe(*got), c.want);
  }
}

TEST(StreamFrames, DecodingPointsIntoTheMessage) {
  const std::string m = *encodeHead(1, false, "{}", "body");
  auto f = decodeFrame(m);
  ASSERT_TRUE(f);
  const auto& h = std::get<headFrame>(*f);
  EXPECT_EQ(h.head.data(), m.data() + headHeaderSize);
  EXPECT_EQ(h.body.data(), m.data() + headHeaderSize + 2);
}

TEST(StreamFrames, Malformed) {
  const std::string overPiece(maxPiece + 1, 'p');
  const std::string longReason(maxResetReason + 1, 'r');
  const struct {
    std::string in, error;
  } cases[] = {
      {"", "0 bytes, shorter than a frame header"},
      {bytes({2, 1, 0, 0, 1}), "5 bytes, shorter than a frame header"},
      // A text message handed to the binary decoder by mistake fails on its first byte.
      {"{\"type\":\"request\"}", "unknown kind 0x7b"},
      {bytes({0, 0, 0, 0, 0, 1}), "unknown kind 0x00"},
      {bytes({5, 0, 0, 0, 0, 1}), "unknown kind 0x05"},
      {bytes({2, 1, 0, 0, 0, 0}), "data frame for stream 0"},
      {bytes({3, 0, 0, 0, 0, 0, 0, 0, 0, 1}), "credit frame for stream 0"},
      {bytes({2, 3, 0, 0, 0, 1}) + "x", "flags 0x03 not allowed on a data frame"},
      {bytes({1, 0x80, 0, 0, 0, 1, 0, 0, 0, 1}) + "x", "flags 0x80 not allowed on a head frame"},
      {bytes({3, 1, 0, 0, 0, 1, 0, 0, 0, 1}), "flags 0x01 not allowed on a credit frame"},
      {bytes({4, 1, 0, 0, 0, 1, 0, 1}), "flags 0x01 not allowed on a reset frame"},
      // Head frames: the size of the head, then the head, then at most one piece.
      {bytes({1, 0, 0, 0, 0, 1, 0, 0, 0}), "head frame ends inside its head size"},
      {bytes({1, 1, 0, 0, 0, 1, 0, 0, 0, 0}) + "body", "head frame with an empty head"},
      {bytes({1, 0, 0, 0, 0, 1, 0, 0, 0, 3}) + "{}", "head of 3 bytes in a frame that holds 2"},
      {bytes({1, 0, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF}) + "{}",
       "head of 4294967295 bytes, over the limit of 262144"},
      {bytes({1, 0, 0, 0, 0, 1, 0, 4, 0, 1}) + "{}",
       "head of 262145 bytes, over the limit of 262144"},
      {bytes({1, 0, 0, 0, 0, 1, 0, 0, 0, 2}) + "{}" + overPiece,
       "piece of 65537 bytes, over the limit of 65536"},
      // Data frames.
      {bytes({2, 0, 0, 0, 0, 1}) + overPiece, "piece of 65537 bytes, over the limit of 65536"},
      {bytes({2, 0, 0, 0, 0, 1}), "empty data frame without the end flag"},
      // Credit frames: exactly four bytes of increment, 1 to 2^31-1.
      {bytes({3, 0, 0, 0, 0, 1, 0, 0, 1}), "credit frame of 9 bytes, not 10"},
      {bytes({3, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0}), "credit frame of 11 bytes, not 10"},
      {bytes({3, 0, 0, 0, 0, 1, 0, 0, 0, 0}), "credit increment 0 outside 1 to 2147483647"},
      {bytes({3, 0, 0, 0, 0, 1, 0x80, 0, 0, 0}),
       "credit increment 2147483648 outside 1 to 2147483647"},
      // Reset frames: a code that is not 0, then a short UTF-8 reason.
      {bytes({4, 0, 0, 0, 0, 1, 0}), "reset frame ends inside its code"},
      {bytes({4, 0, 0, 0, 0, 1, 0, 0}), "reset code 0"},
      {bytes({4, 0, 0, 0, 0, 1, 0, 1}) + longReason,
       "reset reason of 1025 bytes, over the limit of 1024"},
      {bytes({4, 0, 0, 0, 0, 1, 0, 1}) + "a\xff", "reset reason is not valid UTF-8"},
      {bytes({4, 0, 0, 0, 0, 1, 0, 1}) + "\xed\xa0\x80", "reset reason is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto got = decodeFrame(c.in);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().text, "stream frame: " + c.error);
  }
}

TEST(StreamFrames, UnknownResetCodesPass) {
  // A later version may add codes; the receiver treats them as cancel, so they decode.
  auto got = decodeFrame(bytes({4, 0, 0, 0, 0, 1, 0xFF, 0xFF}));
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<resetFrame>(*got).code, 0xFFFF);
}

TEST(StreamFrames, EncodeResetKeepsTheReasonDecodable) {
  const struct {
    std::string reason, want;
  } cases[] = {
      {"a\xff"
       "b",
       "a\uFFFDb"},
      {"\xe2\x82", "\uFFFD\uFFFD"},
      {std::string(maxResetReason + 10, 'x'), std::string(maxResetReason, 'x')},
      // A character that would not fit whole is left out whole.
      {std::string(maxResetReason - 1, 'x') + "\u00e9", std::string(maxResetReason - 1, 'x')},
  };
  for (const auto& c : cases) {
    const std::string message = encodeReset(1, resetCode::failed, c.reason);
    auto got = decodeFrame(message);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(std::get<resetFrame>(*got).reason, c.want);
  }
}

TEST(StreamFrames, EncodeHeadRefusesWhatNoReceiverTakes) {
  EXPECT_EQ(encodeHead(1, true, "", "").error().text, "stream head: empty");
  EXPECT_EQ(encodeHead(1, true, std::string(maxHeadText + 1, ' '), "").error().text,
            "stream head: 262145 bytes, over the limit of 262144");
  EXPECT_EQ(encodeHead(1, true, "{}", std::string(maxPiece + 1, 'p')).error().text,
            "stream head: a piece of 65537 bytes, over the limit of 65536");
}

}  // namespace
