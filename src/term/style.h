#pragma once

// Terminal styling: colour profile, text attributes, rounded borders, display width.
// Knows nothing of the program that uses it.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace term {

// What the output can show. Profiles above ansi16 write palette indexes as they stand.
enum class colorProfile { none, ansi16, ansi256 };

// Chooses the profile from the environment, in this order:
//  - output not a terminal                    -> none
//  - NO_COLOR set and non-empty               -> none
//  - TERM unset, empty or "dumb"              -> none
//  - COLORTERM non-empty (truecolor, 24bit…)  -> ansi256
//  - TERM containing "256color" or "direct"   -> ansi256
//  - any other TERM (xterm, screen, linux…)   -> ansi16
using envLookup = std::function<std::optional<std::string>(const char*)>;
colorProfile detectProfile(bool outputIsTerminal, const envLookup& env);

// The profile of this process's standard output, detected once.
colorProfile stdoutProfile();

// Nearest of the 16 basic colours to a 256-palette index (by RGB distance).
int nearestBasic(int index);

// A text style: attributes, foreground, and an optional box layout around the text.
struct style {
  bool bold = false;
  bool underline = false;
  std::optional<int> foreground;  // 256-palette index

  bool roundedBorder = false;
  std::optional<int> borderForeground;
  int padTop = 0, padRight = 0, padBottom = 0, padLeft = 0;
  int marginTop = 0;

  style& setBold() { return bold = true, *this; }
  style& setUnderline() { return underline = true, *this; }
  style& setForeground(int index) { return foreground = index, *this; }
  style& setBorder(int foregroundIndex) {
    roundedBorder = true;
    borderForeground = foregroundIndex;
    return *this;
  }
  style& setPadding(int vertical, int horizontal) {
    padTop = padBottom = vertical;
    padLeft = padRight = horizontal;
    return *this;
  }
  style& setMarginTop(int lines) { return marginTop = lines, *this; }

  // The text wrapped in the escape sequences the profile allows (none at all for
  // colorProfile::none), laid out in its box when the style has padding, border or margin.
  std::string render(std::string_view text, colorProfile profile) const;
};

// Terminal cells the text occupies: escape sequences count zero, wide characters two,
// combining marks and control characters zero.
std::size_t displayWidth(std::string_view text);

// Cells of one code point (0, 1 or 2).
int runeWidth(char32_t r);

// Length in bytes of the escape sequence at the front of s (0 when s does not start with ESC).
std::size_t escapeLength(std::string_view s);

}  // namespace term
