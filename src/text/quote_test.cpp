/*
 * Checks quote and trimSpace against tables of inputs and exact results. A failed row prints its
 * input and the loop goes on, so one run shows all the rows that differ.
 */
#include "text/quote.h"

#include <gtest/gtest.h>

#include "text/strings.h"

namespace {

TEST(Quote, Table) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"http://127.0.0.1:+3000", R"("http://127.0.0.1:+3000")"},
      {"say \"hi\" \\ there", R"("say \"hi\" \\ there")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {"\x01\x1b\x7f", R"("\x01\x1b\x7f")"},
      {"caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},  // printable non-ASCII stays
      {"bad\xff byte", R"("bad\xff byte")"},
      {"\xc3", R"("\xc3")"},                // truncated sequence
      {"nb\xc2\xa0sp", R"("nb\u00a0sp")"},  // no-break space is not printable
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::quote(c.in), c.want) << c.in;
}

TEST(TrimSpace, UnicodeWhiteSpace) {
  // The ideographic space and 8000 are separate literals because a \x escape takes in every hex
  // digit after it. The last row shows that an invalid byte ends the trimming and is kept.
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"  8000 \t\n", "8000"},
      {"\xe3\x80\x80"
       "8000\xc2\xa0",
       "8000"},  // ideographic space, no-break space
      {"\xe2\x80\x83x y\xe2\x80\xa9", "x y"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"x\xff", "x\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::trimSpace(c.in), c.want) << c.in;
}

}  // namespace
