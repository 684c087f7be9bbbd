/*
 * Cuts a stream of terminal bytes into named keys, whatever way reads split them. feed joins new
 * bytes to those held back and calls decodeOne until it reports an incomplete key; flush repeats
 * this with final set, so that leftovers are settled as typed. A paste start sequence switches
 * feed to collecting raw text, which bypasses key decoding until the end marker comes. The caller
 * is expected to call flush after a pause while waiting() is true.
 */
#include "term/keys.h"

#include <charconv>
#include <optional>

#include "text/strings.h"

namespace term {

namespace {

constexpr std::string_view pasteStart = "\x1b[200~";
constexpr std::string_view pasteEnd = "\x1b[201~";

std::string controlKey(unsigned char c) {
  switch (c) {
    case 0x00:
      return "ctrl+@";
    case 0x09:
      return "tab";
    case 0x0d:
      return "enter";
    case 0x1b:
      return "esc";
    case 0x1c:
      return "ctrl+\\";
    case 0x1d:
      return "ctrl+]";
    case 0x1e:
      return "ctrl+^";
    case 0x1f:
      return "ctrl+_";
    case 0x7f:
      return "backspace";
    default:
      // Only codes 0x01 to 0x1a are meant to get here: 0x03 gives 'a' + 3 - 1, which is "ctrl+c".
      return std::string("ctrl+") + static_cast<char>('a' + c - 1);
  }
}

// Modifier parameter of xterm sequences: 1 + (shift 1, alt 2, ctrl 4).
std::string modifierPrefix(int m) {
  if (m < 2) return "";
  // For example, 5 - 1 = 4 gives "ctrl+" and 4 - 1 = 3 gives "alt+shift+".
  int bits = m - 1;
  std::string p;
  if (bits & 4) p += "ctrl+";
  if (bits & 2) p += "alt+";
  if (bits & 1) p += "shift+";
  return p;
}

std::string functionKey(int n) {
  std::string name = "f";
  name += std::to_string(n);
  return name;
}

// The numbering has gaps at 16 and 22, hence the three offsets: 15 is f5, 17 is f6, 21 is f10 and
// 23 is f11.
std::optional<std::string> tildeKey(int n) {
  switch (n) {
    case 1:
    case 7:
      return "home";
    case 2:
      return "insert";
    case 3:
      return "delete";
    case 4:
    case 8:
      return "end";
    case 5:
      return "pgup";
    case 6:
      return "pgdown";
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
      return functionKey(n - 10);
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
      return functionKey(n - 11);
    case 23:
    case 24:
      return functionKey(n - 12);
    default:
      return std::nullopt;
  }
}

std::optional<std::string> finalKey(char f) {
  switch (f) {
    case 'A':
      return "up";
    case 'B':
      return "down";
    case 'C':
      return "right";
    case 'D':
      return "left";
    case 'H':
      return "home";
    case 'F':
      return "end";
    case 'Z':
      return "shift+tab";
    case 'P':
      return "f1";
    case 'Q':
      return "f2";
    case 'R':
      return "f3";
    case 'S':
      return "f4";
    default:
      return std::nullopt;
  }
}

// Names a complete CSI sequence "ESC [ params final"; nullopt for sequences we do not name.
std::optional<std::string> csiKey(std::string_view params, char final) {
  // A field that does not parse, such as "?1", leaves its 0 in place. Fields after the second are
  // ignored.
  int values[2] = {0, 0};
  int count = 0;
  while (!params.empty() && count < 2) {
    auto semi = params.find(';');
    auto field = params.substr(0, semi);
    std::from_chars(field.data(), field.data() + field.size(), values[count++]);
    if (semi == std::string_view::npos) break;
    params.remove_prefix(semi + 1);
  }
  std::optional<std::string> name = final == '~' ? tildeKey(values[0]) : finalKey(final);
  if (!name) return std::nullopt;
  // This name carries its modifier already; a prefix could repeat it.
  if (*name == "shift+tab") return name;
  // "1;5" before 'A' fills both values and gives "ctrl+up". In "3~" the only number picks the key,
  // so there is no modifier.
  return modifierPrefix(count == 2 ? values[1] : 0) + *name;
}

// Bytes in a UTF-8 sequence that starts with lead, 0 when lead cannot start one.
std::size_t utf8Length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

}  // namespace

// Needs a non-empty s. With final set the result must be above 0, since flush loops until s is
// used up.
std::size_t keyDecoder::decodeOne(std::string_view s, bool final, std::vector<std::string>& out) {
  auto c = static_cast<unsigned char>(s[0]);
  if (c == 0x1b) {
    if (s.size() == 1) {
      if (!final) return 0;
      out.push_back("esc");
      return 1;
    }
    if (s[1] == '[' || s[1] == 'O') {
      // CSI or SS3: parameters 0x30-0x3F, intermediates 0x20-0x2F, one final byte.
      std::size_t i = 2;
      while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x20 &&
             static_cast<unsigned char>(s[i]) <= 0x3F) {
        ++i;
      }
      if (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x40 &&
          static_cast<unsigned char>(s[i]) <= 0x7E) {
        std::string_view seq = s.substr(0, i + 1);
        if (seq == pasteStart) {
          inPaste_ = true;
          paste_.clear();
        } else if (auto name = csiKey(s.substr(2, i - 2), s[i])) {
          out.push_back(*name);
        }
        return i + 1;  // unknown sequences are skipped whole
      }
      // Running out of bytes means wait, but a byte that cannot belong to the sequence settles the
      // matter at once, even without final.
      if (i >= s.size() && !final) return 0;  // still arriving
      // Cut short or malformed: ESC [ read as Alt with "[" (or "O"), the rest as typed.
      out.push_back(std::string("alt+") + s[1]);
      return 2;
    }
    // ESC before another key: that key with Alt held.
    std::vector<std::string> inner;
    // The inner list lets Alt be added to whatever the rest decodes to: ESC ESC [ A yields "up"
    // inside and "alt+up" outside. If the rest is incomplete, the 0 is passed on so this ESC is
    // held back too.
    std::size_t used = decodeOne(s.substr(1), final, inner);
    if (used == 0) return 0;
    for (auto& k : inner) out.push_back(k.starts_with("alt+") ? k : "alt+" + k);
    return used + 1;
  }
  if (c < 0x20 || c == 0x7f) {
    out.push_back(controlKey(c));
    return 1;
  }
  std::size_t n = utf8Length(c);
  // A stray continuation byte or an impossible lead becomes a key of that one raw byte, so
  // decoding moves on.
  if (n == 0) {
    out.push_back(std::string(1, static_cast<char>(c)));
    return 1;
  }
  // Waiting makes sense only while the bytes so far could still form the character. 0xE6 alone is
  // held back; 0xE6 followed by "q" can never be completed and is decoded now.
  if (s.size() < n && !final) {
    bool continuing = true;
    for (std::size_t i = 1; i < s.size(); ++i) {
      continuing = continuing && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
    }
    if (continuing) return 0;  // the rest of the character is still arriving
  }
  auto d = text::decodeRune(s);
  out.push_back(std::string(s.substr(0, d.size)));
  return d.size;
}

void keyDecoder::feed(std::string_view bytes, std::vector<std::string>& out) {
  pending_.append(bytes);
  std::string_view s = pending_;
  while (!s.empty()) {
    if (inPaste_) {
      auto end = s.find(pasteEnd);
      if (end == std::string_view::npos) {
        // Keep a tail that might be the start of the end marker.
        std::size_t keep = 0;
        // Tries the longest tail first, up to one byte less than the marker. With "a" ESC [ 2 at
        // hand, the last three bytes match: "a" goes into the paste and the three stay pending.
        for (std::size_t k = std::min(s.size(), pasteEnd.size() - 1); k > 0; --k) {
          if (s.substr(s.size() - k) == pasteEnd.substr(0, k)) {
            keep = k;
            break;
          }
        }
        paste_.append(s.substr(0, s.size() - keep));
        s.remove_prefix(s.size() - keep);
        break;
      }
      paste_.append(s.substr(0, end));
      out.push_back("[" + paste_ + "]");
      paste_.clear();
      inPaste_ = false;
      s.remove_prefix(end + pasteEnd.size());
      continue;
    }
    std::size_t used = decodeOne(s, false, out);
    if (used == 0) break;
    // decodeOne may just have opened a paste, so inPaste_ is tested again before the next byte is
    // decoded.
    s.remove_prefix(used);
  }
  // s points into pending_, so the rest is copied out before pending_ is replaced.
  pending_ = std::string(s);
}

void keyDecoder::flush(std::vector<std::string>& out) {
  // What is pending here may be the first part of the end marker and must survive the timeout.
  if (inPaste_) return;
  std::string_view s = pending_;
  while (!s.empty()) s.remove_prefix(decodeOne(s, true, out));
  pending_.clear();
}

}  // namespace term
