#pragma once

// Draws frames of text on a full-screen terminal: only the lines that changed, each cut at
// the terminal's width, the top lines dropped when the frame is taller than the terminal.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace term {

// The line cut to at most width cells; escape sequences are kept, a wide character that
// would cross the edge is left out, and a reset follows a cut styled line.
std::string cutToWidth(std::string_view line, std::size_t width);

// Works out the bytes that turn the screen showing the last frame into the next frame.
// Rows are addressed absolutely, so nothing depends on where the cursor was left.
class frameDiff {
 public:
  // A size of 0 means unknown: no cutting, no dropping. The next paint redraws everything.
  void resize(int width, int height);
  // The bytes to write, "" when the frame is the one already shown.
  std::string paint(std::string_view frame);

 private:
  std::string lastFrame_;
  std::vector<std::string> shown_;
  int width_ = 0, height_ = 0;
  bool redrawAll_ = true;
};

// Paints the latest frame on a thread of its own, at most once per interval (60 a second by
// default), and only when there is something new to show.
class renderer {
 public:
  using writer = std::function<void(std::string_view)>;
  explicit renderer(writer out,
                    std::chrono::nanoseconds interval = std::chrono::nanoseconds(1'000'000'000 /
                                                                                 60));
  ~renderer();
  renderer(const renderer&) = delete;
  renderer& operator=(const renderer&) = delete;

  void setFrame(std::string frame);
  void resize(int width, int height);
  // Ends the thread; with drawLast the newest frame is painted first.
  void stop(bool drawLast);

 private:
  void loop();

  writer out_;
  std::chrono::nanoseconds interval_;
  base::mutex mu_;
  base::condition wake_;
  std::string frame_ GUARDED_BY(mu_);
  bool dirty_ GUARDED_BY(mu_) = false;
  int width_ GUARDED_BY(mu_) = 0;
  int height_ GUARDED_BY(mu_) = 0;
  bool resized_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool drawLast_ GUARDED_BY(mu_) = false;
  frameDiff diff_;  // used by the painting thread only
  std::thread thread_;
};

}  // namespace term
