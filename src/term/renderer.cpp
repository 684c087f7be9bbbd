/*
 * Draws frames on a thread of its own and writes only what changed. setFrame and resize leave the
 * newest values under the mutex and wake loop, which copies them, lets frameDiff work out the
 * bytes against the rows already on screen, and passes these to the writer. Frames that arrive
 * faster than the interval replace each other unpainted.
 */
#include "term/renderer.h"

#include <algorithm>

#include "term/style.h"
#include "text/strings.h"

namespace term {

std::string cutToWidth(std::string_view line, std::size_t width) {
  std::size_t cells = 0;
  std::size_t i = 0;
  bool styled = false;
  while (i < line.size()) {
    if (line[i] == '\x1b') {
      std::size_t n = escapeLength(line.substr(i));
      styled = true;
      i += n;
      continue;
    }
    auto d = text::decodeRune(line.substr(i));
    std::size_t w = d.valid() ? static_cast<std::size_t>(runeWidth(d.rune)) : 0;
    // If 日 takes two cells, "a日" cut at 2 gives "a", one cell short. Zero-width characters after
    // the last one that fits are still kept.
    if (cells + w > width) {
      std::string out(line.substr(0, i));
      if (styled) out += "\x1b[0m";
      return out;
    }
    cells += w;
    i += d.size;
  }
  return std::string(line);
}

void frameDiff::resize(int width, int height) {
  width_ = std::max(width, 0);
  height_ = std::max(height, 0);
  redrawAll_ = true;
}

std::string frameDiff::paint(std::string_view frame) {
  if (!redrawAll_ && frame == lastFrame_) return "";
  lastFrame_ = std::string(frame);

  std::vector<std::string> lines;
  for (;;) {
    auto nl = frame.find('\n');
    lines.emplace_back(frame.substr(0, nl));
    if (nl == std::string_view::npos) break;
    frame.remove_prefix(nl + 1);
  }
  if (height_ > 0 && lines.size() > static_cast<std::size_t>(height_)) {
    // Keeps the bottom: 5 lines at height 3 leave the last 3.
    lines.erase(lines.begin(), lines.end() - height_);
  }
  if (width_ > 0) {
    for (auto& l : lines) {
      // cutToWidth returns a line that fits unchanged, so the two cheap tests may catch too many.
      if (l.size() > static_cast<std::size_t>(width_) || l.find('\x1b') != std::string::npos ||
          displayWidth(l) > static_cast<std::size_t>(width_)) {
        l = cutToWidth(l, static_cast<std::size_t>(width_));
      }
    }
  }

  std::string out;
  if (redrawAll_) out += "\x1b[2J";
  // Counts the old rows too: going from 3 lines to 2, row 3 is erased and left blank.
  std::size_t rows = std::max(lines.size(), shown_.size());
  for (std::size_t row = 0; row < rows; ++row) {
    bool have = row < lines.size();
    bool had = row < shown_.size();
    if (!redrawAll_ && have && had && lines[row] == shown_[row]) continue;
    if (redrawAll_ && !have) continue;  // already blank after the clear
    // Erase the whole row first: writing up to the last column leaves the cursor in a
    // pending wrap, where erasing to the end of the line would also erase that column.
    out += "\x1b[" + std::to_string(row + 1) + ";1H\x1b[2K";
    if (have) out += lines[row];
  }
  // Kept as cut, so a later change beyond the right edge writes nothing.
  shown_ = std::move(lines);
  redrawAll_ = false;
  return out;
}

renderer::renderer(writer out, std::chrono::nanoseconds interval)
    : out_(std::move(out)), interval_(interval), thread_([this] { loop(); }) {}

renderer::~renderer() {
  stop(false);
}

void renderer::setFrame(std::string frame) {
  base::lock lock(mu_);
  frame_ = std::move(frame);
  dirty_ = true;
  wake_.notifyOne();
}

void renderer::resize(int width, int height) {
  base::lock lock(mu_);
  width_ = width;
  height_ = height;
  resized_ = true;
  dirty_ = true;
  wake_.notifyOne();
}

void renderer::stop(bool drawLast) {
  {
    base::lock lock(mu_);
    stopping_ = true;
    drawLast_ = drawLast;
    wake_.notifyOne();
  }
  // Skipped once joined, so the destructor may follow an earlier stop.
  if (thread_.joinable()) thread_.join();
}

void renderer::loop() {
  using clock = std::chrono::steady_clock;
  // One interval back, so the first frame is painted without delay.
  clock::time_point lastPaint = clock::now() - interval_;
  base::lock lock(mu_);
  for (;;) {
    while (!dirty_ && !stopping_) wake_.wait(mu_);
    // Keep to the frame rate; a stop cuts the wait short.
    while (!stopping_)
      if (!wake_.waitUntil(mu_, lastPaint + interval_)) break;
    if (stopping_ && !(drawLast_ && dirty_)) return;
    if (resized_) diff_.resize(width_, height_);
    resized_ = false;
    dirty_ = false;
    std::string frame = frame_;
    // Noted before unlocking: a stop that comes during the paint gets another round, where
    // drawLast_ is looked at.
    bool last = stopping_;
    // Writing may be slow; without the lock held, setFrame does not wait for the terminal.
    lock.unlock();
    std::string bytes = diff_.paint(frame);
    if (!bytes.empty()) out_(bytes);
    lastPaint = clock::now();
    lock.relock();
    if (last) return;
  }
}

}  // namespace term
