#pragma once

// Turns the bytes a terminal sends into key texts: "q", "Q", "esc", "ctrl+c", "alt+q",
// "up", "f5", "enter", and "[text]" for a bracketed paste.

#include <string>
#include <string_view>
#include <vector>

namespace term {

class keyDecoder {
 public:
  // Decodes what it can and appends the keys to out. A lone ESC, an unfinished escape
  // sequence or character, and an unfinished paste are kept for the next call.
  void feed(std::string_view bytes, std::vector<std::string>& out);

  // True when bytes are held back that a timeout should settle (a lone ESC, a sequence cut
  // short); an open paste waits for its end marker and does not count.
  bool waiting() const { return !pending_.empty() && !inPaste_; }

  // Nothing more arrived in time: what is held back is taken as typed (ESC alone is "esc").
  void flush(std::vector<std::string>& out);

 private:
  // Decodes one key at the front of s; returns the bytes used, or 0 when s is incomplete.
  std::size_t decodeOne(std::string_view s, bool final, std::vector<std::string>& out);

  std::string pending_;
  bool inPaste_ = false;
  std::string paste_;
};

}  // namespace term
