// The JSON string writer and reader find the bytes that need care wherever they stand: at any
// place in strings of any length, across the 16-byte steps of the search.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/json.h"

namespace {

struct stop {
  std::string raw;      // the byte (or bytes) in the text
  std::string written;  // what the writer makes of it
};

const std::vector<stop> stops = {
    {"\"", "\\\""},      {"\\", "\\\\"},
    {"\n", "\\n"},       {std::string(1, '\0'), "\\u0000"},
    {"\x1f", "\\u001f"}, {"<", "\\u003c"},
    {">", "\\u003e"},    {"&", "\\u0026"},
    {"\xff", "\\ufffd"}, {"\xc3\xa9", "\xc3\xa9"},  // valid UTF-8 stays as it is
};

TEST(JSONString, AStopAtAnyPlaceOfAnyLength) {
  for (const auto& [raw, written] : stops) {
    for (std::size_t n = 1; n <= 40; ++n) {
      for (std::size_t at = 0; at < n; ++at) {
        const std::string text = std::string(at, 'a') + raw + std::string(n - at - 1, 'b');
        const std::string want =
            "\"" + std::string(at, 'a') + written + std::string(n - at - 1, 'b') + "\"";
        std::string out = "x";
        text::json::appendString(out, text);
        ASSERT_EQ(out, "x" + want) << n << " bytes, the stop at " << at;
        EXPECT_FALSE(text::json::isPlain(text) && raw != "\xc3\xa9") << n << "/" << at;

        std::string back;
        text::json::reader r(want);
        ASSERT_TRUE(r.readString(back)) << r.error();
        EXPECT_EQ(back, raw == "\xff"
                            ? std::string(at, 'a') + "\xef\xbf\xbd" + std::string(n - at - 1, 'b')
                            : text);
      }
    }
  }
  for (std::size_t n = 0; n <= 40; ++n) {
    const std::string plain(n, 'p');
    std::string out;
    text::json::appendString(out, plain);
    EXPECT_EQ(out, "\"" + plain + "\"");
    EXPECT_TRUE(text::json::isPlain(plain)) << n;
  }
}

}  // namespace
