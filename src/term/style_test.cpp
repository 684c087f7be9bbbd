/*
 * Checks the terminal styling through its public functions: the profile chosen from a made-up
 * environment, the exact bytes each profile writes, the reduction to 16 colours, cell widths and
 * box layout. The tests pass the profile or the environment in as an argument, so the results do
 * not depend on the terminal that runs them. Rendered text is compared byte for byte, so a change
 * in the order of attributes or the place of a reset fails here even if it looks the same on
 * screen.
 */
#include "term/style.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using term::colorProfile;
using term::style;

TEST(Style, ProfileFromEnvironment) {
  struct {
    bool tty;
    std::map<std::string, std::string> env;
    colorProfile want;
  } cases[] = {
      {false, {{"TERM", "xterm-256color"}}, colorProfile::none},
      {true, {{"TERM", "xterm-256color"}, {"NO_COLOR", "1"}}, colorProfile::none},
      {true, {{"TERM", "xterm-256color"}, {"NO_COLOR", ""}}, colorProfile::ansi256},
      {true, {{"TERM", "dumb"}, {"COLORTERM", "truecolor"}}, colorProfile::none},
      {true, {}, colorProfile::none},
      {true, {{"TERM", "xterm"}, {"COLORTERM", "truecolor"}}, colorProfile::ansi256},
      {true, {{"TERM", "tmux-256color"}}, colorProfile::ansi256},
      {true, {{"TERM", "xterm-direct"}}, colorProfile::ansi256},
      {true, {{"TERM", "xterm"}}, colorProfile::ansi16},
      {true, {{"TERM", "screen"}}, colorProfile::ansi16},
      {true, {{"TERM", "linux"}}, colorProfile::ansi16},
  };
  for (const auto& c : cases) {
    // A name missing from the map gives nullopt, which keeps an unset variable apart from an empty
    // one: the row with NO_COLOR "" must still get its colours.
    auto env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(term::detectProfile(c.tty, env), c.want)
        << c.tty << " TERM=" << env("TERM").value_or("(unset)");
  }
}

TEST(Style, EscapeSequencesPerProfile) {
  style label = style().setForeground(245);
  EXPECT_EQ(label.render("Uptime", colorProfile::ansi256), "\x1b[38;5;245mUptime\x1b[0m");
  // 11 bytes open the colour (ESC, "[38;5;245m") and 4 reset it, so the six letters carry 15 bytes
  // of styling.
  EXPECT_EQ(label.render("Uptime", colorProfile::ansi256).size(), 6 + 15u);
  // Index 245 is nearest to basic colour 8, and colours 8 to 15 are written as 90 to 97, hence 90.
  // In the same way 39 becomes 14 and is written as 96 below.
  EXPECT_EQ(label.render("Uptime", colorProfile::ansi16), "\x1b[90mUptime\x1b[0m");
  EXPECT_EQ(label.render("Uptime", colorProfile::ansi16).size(), 15u);
  EXPECT_EQ(label.render("Uptime", colorProfile::none), "Uptime");

  style all = style().setBold().setUnderline().setForeground(39);
  EXPECT_EQ(all.render("x", colorProfile::ansi256), "\x1b[1;4;38;5;39mx\x1b[0m");
  EXPECT_EQ(all.render("x", colorProfile::ansi16), "\x1b[1;4;96mx\x1b[0m");
  EXPECT_EQ(all.render("x", colorProfile::none), "x");
  // A style with nothing set must add no bytes, not even a reset.
  EXPECT_EQ(style().render("plain", colorProfile::ansi256), "plain");
  // Each line is styled on its own, so no colour runs over a line break.
  EXPECT_EQ(label.render("a\nb", colorProfile::ansi16), "\x1b[90ma\x1b[0m\n\x1b[90mb\x1b[0m");
}

// 16 and 231 are the black and white corners of the colour cube and land on 0 and 15. 240 and 245
// are different greys that share the basic grey 8.
TEST(Style, NearestBasicColour) {
  struct {
    int index, basic;
  } cases[] = {{9, 9},   {196, 9}, {245, 8}, {240, 8},  {214, 11},
               {39, 14}, {42, 6},  {16, 0},  {231, 15}, {255, 15}};
  for (auto c : cases) EXPECT_EQ(term::nearestBasic(c.index), c.basic) << c.index;
}

// Widths are cells, not bytes: "日本語" is nine bytes and six cells, and the hyperlink counts just
// its four visible letters. The invalid byte is a literal of its own because a hex escape would
// take the "a" after it as another digit.
TEST(Style, DisplayWidth) {
  struct {
    const char* text;
    std::size_t width;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"\x1b[38;5;245mabc\x1b[0m", 3},
      {"\x1b]8;;http://x\x07link\x1b]8;;\x07", 4},
      {"╭─╮│", 4},
      {"日本語", 6},
      {"e\xcc\x81", 1},          // e with a combining acute accent
      {"\xf0\x9f\x98\x80!", 3},  // an emoji is two cells
      {"a\tb", 2},
      {"\xff"
       "a",
       1},  // an invalid byte occupies nothing
  };
  for (auto c : cases) EXPECT_EQ(term::displayWidth(c.text), c.width) << c.text;
}

TEST(Style, BoxWithBorderPaddingAndMargin) {
  style box = style().setBorder(240).setPadding(1, 2).setMarginTop(1);
  // The widest line has 6 cells; padding of 2 on both sides makes 10 and the borders 12. "ab" is
  // filled with 4 more spaces to match, and the margin line is 12 spaces above the border.
  EXPECT_EQ(box.render("ab\n日本語", colorProfile::none),
            "            \n"
            "╭──────────╮\n"
            "│          │\n"
            "│  ab      │\n"
            "│  日本語  │\n"
            "│          │\n"
            "╰──────────╯");
  // Escape sequences in the content count zero toward the width.
  std::string styled = style().setForeground(1).render("ab", colorProfile::ansi16);
  // The styled "ab" is 11 bytes, yet the border is two cells wide inside. Both side bars carry
  // their own colour, since the reset that ends the content would leave the right bar plain.
  EXPECT_EQ(style().setBorder(240).render(styled, colorProfile::ansi16),
            "\x1b[90m╭──╮\x1b[0m\n"
            "\x1b[90m│\x1b[0m\x1b[31mab\x1b[0m\x1b[90m│\x1b[0m\n"
            "\x1b[90m╰──╯\x1b[0m");
}

}  // namespace
