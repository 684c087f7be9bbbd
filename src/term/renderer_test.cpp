#include "term/renderer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "term/style.h"
#include "text/strings.h"

namespace {

using namespace std::chrono_literals;

// A screen that understands what the renderer writes: cursor position, erase line, erase
// screen and colours (ignored); it records which rows were written to and whether anything
// ran past the right edge.
class fakeTerminal {
 public:
  fakeTerminal(int width, int height)
      : width_(width), cells_(height, std::vector<std::string>(width, " ")) {}

  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      if (bytes[0] == '\x1b') {
        std::size_t n = term::escapeLength(bytes);
        control(bytes.substr(0, n));
        bytes.remove_prefix(n);
        continue;
      }
      auto d = text::decodeRune(bytes);
      int w = term::runeWidth(d.rune);
      if (col_ + w > width_) {
        overflowed = true;
      } else if (w > 0) {
        cells_[row_][col_] = std::string(bytes.substr(0, d.size));
        if (w == 2) cells_[row_][col_ + 1] = "";
      }
      col_ += w;
      bytes.remove_prefix(d.size);
    }
  }

  // The visible text of a row, spaces at its end removed.
  std::string row(int r) const {
    std::string s;
    for (const auto& c : cells_[r]) s += c;
    return s.erase(s.find_last_not_of(' ') + 1);
  }

  std::vector<int> rowsWritten;
  bool overflowed = false;

 private:
  void control(std::string_view seq) {
    if (seq == "\x1b[2K") {
      for (auto& c : cells_[row_]) c.assign(1, ' ');
    } else if (seq == "\x1b[2J") {
      for (auto& r : cells_)
        for (auto& c : r) c.assign(1, ' ');
    } else if (seq.back() == 'H') {
      auto semi = seq.find(';');
      row_ = std::stoi(std::string(seq.substr(2, semi - 2))) - 1;
      col_ = std::stoi(std::string(seq.substr(semi + 1))) - 1;
      rowsWritten.push_back(row_);
    } else {
      ASSERT_EQ(seq.back(), 'm') << "unexpected sequence";
    }
  }

  int width_;
  int row_ = 0, col_ = 0;
  std::vector<std::vector<std::string>> cells_;
};

TEST(Renderer, RewritesOnlyTheLinesThatChanged) {
  fakeTerminal screen(20, 5);
  term::frameDiff diff;
  diff.resize(20, 5);
  screen.write(diff.paint("one\ntwo\nthree"));
  EXPECT_EQ(screen.row(0), "one");
  EXPECT_EQ(screen.row(2), "three");

  screen.rowsWritten.clear();
  screen.write(diff.paint("one\n2\nthree"));
  EXPECT_EQ(screen.rowsWritten, std::vector<int>{1});
  EXPECT_EQ(screen.row(1), "2");

  EXPECT_EQ(diff.paint("one\n2\nthree"), "");  // the same text writes nothing

  // Fewer lines: the rows left over are erased.
  screen.write(diff.paint("one"));
  EXPECT_EQ(screen.row(0), "one");
  EXPECT_EQ(screen.row(1), "");
  EXPECT_EQ(screen.row(2), "");
}

TEST(Renderer, CutsLinesAtTheWidthByDisplayCells) {
  fakeTerminal screen(6, 5);
  term::frameDiff diff;
  diff.resize(6, 5);
  std::string styled =
      term::style().setForeground(39).render("abcdefgh", term::colorProfile::ansi256);
  std::string frame = "abcdefgh\n" + styled + "\n日本語日\nab日本語\n│ab│";
  std::string bytes = diff.paint(frame);
  screen.write(bytes);
  EXPECT_FALSE(screen.overflowed);
  EXPECT_EQ(screen.row(0), "abcdef");
  EXPECT_EQ(screen.row(1), "abcdef");
  EXPECT_EQ(screen.row(2), "日本語");
  EXPECT_EQ(screen.row(3), "ab日本");  // the third wide character would cross the edge
  EXPECT_EQ(screen.row(4), "│ab│");
  // A cut styled line ends with a reset, so its colour does not run on.
  EXPECT_NE(bytes.find("\x1b[38;5;39mabcdef\x1b[0m"), std::string::npos);
}

TEST(Renderer, DropsTopLinesWhenTallerThanTheTerminal) {
  fakeTerminal screen(10, 3);
  term::frameDiff diff;
  diff.resize(10, 3);
  screen.write(diff.paint("title\na\nb\nc\nhint"));
  EXPECT_EQ(screen.row(0), "b");
  EXPECT_EQ(screen.row(1), "c");
  EXPECT_EQ(screen.row(2), "hint");
}

TEST(Renderer, ResizeRedrawsEverythingForTheNewSize) {
  fakeTerminal big(10, 4);
  term::frameDiff diff;
  diff.resize(10, 4);
  big.write(diff.paint("abcdefghij\nxy"));
  diff.resize(4, 4);
  std::string bytes = diff.paint("abcdefghij\nxy");
  EXPECT_TRUE(bytes.starts_with("\x1b[2J"));
  fakeTerminal small(4, 4);
  small.write(bytes);
  EXPECT_EQ(small.row(0), "abcd");
  EXPECT_EQ(small.row(1), "xy");
}

TEST(Renderer, PaintsTheNewestFrameAtMostOncePerInterval) {
  std::mutex mu;
  std::condition_variable written;
  std::vector<std::string> writes;
  term::renderer r(
      [&](std::string_view bytes) {
        std::lock_guard lock(mu);
        writes.emplace_back(bytes);
        written.notify_all();
      },
      std::chrono::hours(1));
  r.setFrame("first");
  {
    std::unique_lock lock(mu);  // the first frame goes out at once
    ASSERT_TRUE(written.wait_for(lock, 5s, [&] { return !writes.empty(); }));
  }
  r.setFrame("second");
  r.setFrame("third");
  r.stop(true);  // within the hour only the newest frame is painted, when stopping
  std::lock_guard lock(mu);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_NE(writes[0].find("first"), std::string::npos);
  EXPECT_NE(writes[1].find("third"), std::string::npos);
  EXPECT_EQ(writes[1].find("second"), std::string::npos);
}

TEST(Renderer, StopWithoutLastFrameWritesNothingMore) {
  int writes = 0;
  {
    term::renderer r([&](std::string_view) { ++writes; }, std::chrono::hours(1));
    r.stop(false);
    r.setFrame("never");
  }
  EXPECT_EQ(writes, 0);
}

}  // namespace
