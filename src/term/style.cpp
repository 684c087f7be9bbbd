/*
 * Chooses how much colour the terminal gets, renders text with attributes, padding and borders,
 * and measures text in terminal cells. render first wraps each line in escape codes suited to the
 * profile, then builds the box around the styled lines. Layout depends on displayWidth, which
 * steps over those codes with escapeLength and sums runeWidth for the remaining characters. The
 * two range tables behind runeWidth must stay sorted, because they are searched by bisection.
 */
#include "term/style.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>
#include <vector>

#include "text/strings.h"

namespace term {

colorProfile detectProfile(bool outputIsTerminal, const envLookup& env) {
  // The order sets the priority: output that is no terminal, a nonempty NO_COLOR, and a missing or
  // "dumb" TERM each rule colour out before COLORTERM is looked at. After that, TERM=xterm gives
  // ansi16 and xterm-256color gives ansi256, while a nonempty COLORTERM gives ansi256 for either.
  if (!outputIsTerminal) return colorProfile::none;
  auto noColor = env("NO_COLOR");
  if (noColor && !noColor->empty()) return colorProfile::none;
  std::string termName = env("TERM").value_or("");
  if (termName.empty() || termName == "dumb") return colorProfile::none;
  auto colorTerm = env("COLORTERM");
  if (colorTerm && !colorTerm->empty()) return colorProfile::ansi256;
  if (termName.find("256color") != std::string::npos ||
      termName.find("direct") != std::string::npos) {
    return colorProfile::ansi256;
  }
  return colorProfile::ansi16;
}

colorProfile stdoutProfile() {
  // Worked out on the first call and kept, so later changes to the environment or to stdout have
  // no effect.
  static const colorProfile profile = detectProfile(isatty(STDOUT_FILENO) == 1, [](const char* n) {
    const char* v = std::getenv(n);
    return v ? std::optional<std::string>(v) : std::nullopt;
  });
  return profile;
}

namespace {

// Signed channels, because nearestBasic subtracts them.
struct rgb {
  int r, g, b;
};

// The 16 basic colours as xterm draws them.
constexpr std::array<rgb, 16> basicColors{{{0, 0, 0},
                                           {128, 0, 0},
                                           {0, 128, 0},
                                           {128, 128, 0},
                                           {0, 0, 128},
                                           {128, 0, 128},
                                           {0, 128, 128},
                                           {192, 192, 192},
                                           {128, 128, 128},
                                           {255, 0, 0},
                                           {0, 255, 0},
                                           {255, 255, 0},
                                           {0, 0, 255},
                                           {255, 0, 255},
                                           {0, 255, 255},
                                           {255, 255, 255}}};

// Expects an index from 0 to 255. From 16 on comes a 6x6x6 cube, then from 232 a grey ramp: 39 is
// 23 in the cube, with digits 0, 3 and 5, so {0, 175, 255}; 232 is grey 8 and 255 is grey 238.
rgb paletteColor(int index) {
  if (index < 16) return basicColors[static_cast<std::size_t>(index)];
  if (index < 232) {
    static constexpr int levels[] = {0, 95, 135, 175, 215, 255};
    int i = index - 16;
    return {levels[i / 36], levels[i / 6 % 6], levels[i % 6]};
  }
  int grey = 8 + (index - 232) * 10;
  return {grey, grey, grey};
}

// Expects a profile other than none, which renderInline has already handled. Bold with foreground
// 39 gives "1;38;5;39" for ansi256 and "1;96" for ansi16, where 39 maps to basic colour 14.
std::string sgrCodes(const style& s, colorProfile profile) {
  std::string codes;
  auto add = [&](std::string code) {
    if (!codes.empty()) codes += ';';
    codes += code;
  };
  if (s.bold) add("1");
  if (s.underline) add("4");
  if (s.foreground) {
    if (profile == colorProfile::ansi256) {
      add("38;5;" + std::to_string(*s.foreground));
    } else {
      int b = nearestBasic(*s.foreground);
      add(std::to_string(b < 8 ? 30 + b : 90 + b - 8));
    }
  }
  return codes;
}

// Applies the attributes line by line, so that no colour runs over a line break.
std::string renderInline(const style& s, std::string_view text, colorProfile profile) {
  if (profile == colorProfile::none) return std::string(text);
  std::string codes = sgrCodes(s, profile);
  if (codes.empty()) return std::string(text);
  std::string out;
  // Each line gains its codes plus seven bytes: two to open the sequence, the "m", and four for
  // the reset. The guess allows for two lines; longer texts just make the string grow.
  out.reserve(text.size() + 2 * (codes.size() + 7));
  for (;;) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    out += "\x1b[";
    out += codes;
    out += 'm';
    out += line;
    out += "\x1b[0m";
    if (nl == std::string_view::npos) break;
    out += '\n';
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Needs inclusive ranges in ascending order that do not overlap. upper_bound finds the first range
// starting after r, so only the one before it can hold r: 0x3042 lands in 0x3041-0x33FF, while
// 0x3040 is checked against 0x2E80-0x303E and fails. If no range starts at or below r, there is no
// candidate.
bool inRanges(char32_t r, const std::pair<char32_t, char32_t>* ranges, std::size_t n) {
  auto end = ranges + n;
  auto it = std::upper_bound(ranges, end, r,
                             [](char32_t v, const auto& range) { return v < range.first; });
  return it != ranges && r <= std::prev(it)->second;
}

// East Asian Wide and Fullwidth characters and the emoji drawn in two cells.
constexpr std::pair<char32_t, char32_t> wideRanges[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},
    {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},
    {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},
    {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},
    {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},
    {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
    {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4},
    {0x17000, 0x18CFF}, {0x1B000, 0x1B2FF}, {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF},
    {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F251}, {0x1F300, 0x1F64F},
    {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB}, {0x1F900, 0x1F9FF}, {0x1FA70, 0x1FAFF},
    {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

// Combining marks, joiners and other characters drawn in no cell of their own.
constexpr std::pair<char32_t, char32_t> zeroRanges[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05BF},   {0x05C1, 0x05C2},
    {0x05C4, 0x05C5}, {0x05C7, 0x05C7}, {0x0610, 0x061A}, {0x064B, 0x065F},   {0x0670, 0x0670},
    {0x06D6, 0x06DC}, {0x06DF, 0x06E4}, {0x06E7, 0x06E8}, {0x06EA, 0x06ED},   {0x0900, 0x0902},
    {0x093A, 0x093A}, {0x093C, 0x093C}, {0x0941, 0x0948}, {0x094D, 0x094D},   {0x0951, 0x0957},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1160, 0x11FF},   {0x1AB0, 0x1AFF},
    {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x2064},   {0x20D0, 0x20FF},
    {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0x1F3FB, 0x1F3FF}, {0xE0000, 0xE0FFF},
};

}  // namespace

// Compares squared distances in RGB. For 39, {0, 175, 255}, colour 14 is closest at 80 * 80 =
// 6400. The -1 marks that nothing has been compared yet, and the strict comparison keeps the lower
// index on a tie.
int nearestBasic(int index) {
  if (index < 16) return index;
  rgb c = paletteColor(index);
  int best = 0;
  long bestDistance = -1;
  for (int i = 0; i < 16; ++i) {
    const rgb& b = basicColors[static_cast<std::size_t>(i)];
    long d = long(c.r - b.r) * (c.r - b.r) + long(c.g - b.g) * (c.g - b.g) +
             long(c.b - b.b) * (c.b - b.b);
    if (bestDistance < 0 || d < bestDistance) best = i, bestDistance = d;
  }
  return best;
}

// Styles the text before adding padding, so the padding stays plain spaces. From the inside out
// come text, padding, border and top margin. Without any of these the lines keep their own
// lengths; with one of them they are filled to a common width.
std::string style::render(std::string_view text, colorProfile profile) const {
  std::string inner = renderInline(*this, text, profile);
  bool box = roundedBorder || padTop || padRight || padBottom || padLeft || marginTop;
  if (!box) return inner;

  std::vector<std::string> lines;
  std::string_view rest = inner;
  for (;;) {
    auto nl = rest.find('\n');
    lines.push_back(std::string(padLeft, ' ') + std::string(rest.substr(0, nl)) +
                    std::string(padRight, ' '));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // Padding rows start empty and get their spaces from the fill below.
  lines.insert(lines.begin(), padTop, std::string());
  lines.insert(lines.end(), padBottom, std::string());

  std::size_t width = 0;
  for (const auto& l : lines) width = std::max(width, displayWidth(l));
  // With one cell of padding on each side, "ab" takes 4 cells and "c" 3, so the second line gains
  // one space and a border makes the block 6 wide.
  for (auto& l : lines) l.append(width - displayWidth(l), ' ');

  std::string out;
  std::size_t blockWidth = width;
  if (roundedBorder) {
    // This style carries nothing but a colour, so its render calls return right after the inline
    // styling and do not come back here.
    style edge;
    edge.foreground = borderForeground;
    std::string side = edge.render("│", profile);
    std::vector<std::string> framed;
    framed.push_back(edge.render("╭" + repeat("─", width) + "╮", profile));
    for (auto& l : lines) framed.push_back(side + l + side);
    framed.push_back(edge.render("╰" + repeat("─", width) + "╯", profile));
    lines = std::move(framed);
    blockWidth += 2;
  }
  for (int i = 0; i < marginTop; ++i) out += std::string(blockWidth, ' ') + "\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// Returns 0 when s does not start with ESC. An unfinished sequence takes the rest of the text, so
// callers still move forward and none of it is counted as visible. "\x1b[38;5;39m" has its final
// byte at index 9, giving 10.
std::size_t escapeLength(std::string_view s) {
  if (s.empty() || s[0] != '\x1b') return 0;
  if (s.size() == 1) return 1;
  char kind = s[1];
  if (kind == '[') {  // CSI: parameters and intermediates, then a final byte 0x40-0x7E
    for (std::size_t i = 2; i < s.size(); ++i) {
      auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x40 && c <= 0x7E) return i + 1;
    }
    return s.size();
  }
  if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
    // String sequences end at BEL or ST (ESC \).
    for (std::size_t i = 2; i < s.size(); ++i) {
      if (s[i] == '\a') return i + 1;
      if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '\\') return i + 2;
    }
    return s.size();
  }
  std::size_t i = 1;  // ESC, intermediates 0x20-0x2F, one final byte
  while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x20 &&
         static_cast<unsigned char>(s[i]) <= 0x2F) {
    ++i;
  }
  // "\x1b(B" has one intermediate and gives 3. If the text ends before the final byte, as in
  // "\x1b(", the limit keeps the length at 2.
  return std::min(i + 1, s.size());
}

int runeWidth(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return 0;
  if (r < 0x300) return 1;
  // Looked up before the wide table, because 0x1F3FB-0x1F3FF lies in both and has to count as 0.
  if (inRanges(r, zeroRanges, std::size(zeroRanges))) return 0;
  if (inRanges(r, wideRanges, std::size(wideRanges))) return 2;
  return 1;
}

// Must agree with cutToWidth on what takes up cells: escapes and invalid bytes count as 0 in both.
// A newline adds nothing either, so a text of several lines gives their sum, not the widest.
std::size_t displayWidth(std::string_view text) {
  std::size_t width = 0;
  while (!text.empty()) {
    auto c = static_cast<unsigned char>(text[0]);
    if (c == 0x1b) {
      text.remove_prefix(escapeLength(text));
    } else if (c < 0x80) {
      // Adds 1 for printable ASCII and 0 for control characters, without decoding.
      width += c >= 0x20 && c != 0x7F;
      text.remove_prefix(1);
    } else {
      auto d = text::decodeRune(text);
      if (d.valid()) width += static_cast<std::size_t>(runeWidth(d.rune));
      text.remove_prefix(d.size);
    }
  }
  return width;
}

}  // namespace term
