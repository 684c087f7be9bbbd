#pragma once

// The event loop of one tunnel session: an Asio io_context and the thread that runs it.
// The WebSocket connection and the HTTP client attach to it; neither owns it.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace boost::asio {
class io_context;
}

namespace net {

class clientLoop {
 public:
  // Starts the loop's thread. The loop runs until windDown, and after it as long as anything
  // is queued or waited for on it; its thread then ends by itself. Nobody joins it: the
  // thread holds the loop, and what it keeps (see keep), until that end.
  static Result<std::shared_ptr<clientLoop>> start();
  ~clientLoop();
  clientLoop(const clientLoop&) = delete;
  clientLoop& operator=(const clientLoop&) = delete;

  boost::asio::io_context& context();
  bool onLoopThread() const;

  // Runs f on the loop's thread, at its next turn.
  void post(std::function<void()> f);

  // Holds what has waits or handlers on the loop until the loop has ended, then lets it go
  // on the loop's thread, after the last turn and before the io_context goes.
  void keep(std::shared_ptr<const void> tenant);
  // Called on the loop's thread: windingDown when windDown is called, ended once the loop
  // has run out of work (anything posted after that would never run: refuse it from then on).
  void onWindDown(std::function<void()> windingDown);
  void onEnded(std::function<void()> ended);
  // Called on the loop's thread with the text of an exception that escaped a handler; the
  // loop then runs on.
  void onFault(std::function<void(const std::string&)> fault);

  // While held, the loop does not run out of work: for a thread that will hand it work later
  // (a worker decoding a large body), so that the work is not refused.
  class hold {
   public:
    hold() = default;
    explicit hold(std::shared_ptr<clientLoop> l);
    hold(hold&& o) noexcept = default;
    hold& operator=(hold&& o) noexcept;
    hold(const hold&) = delete;
    hold& operator=(const hold&) = delete;
    ~hold();

   private:
    void release();
    std::shared_ptr<clientLoop> loop_;
  };

  // From any thread, once or more: the loop is to end once its work is done.
  void windDown();

  // Blocks until the loop's thread has let go of everything it kept, at most limit; whether
  // it did. For tests and the program's end.
  bool awaitEnd(std::chrono::milliseconds limit);

 private:
  struct state;
  clientLoop();
  void run();
  std::unique_ptr<state> state_;
};

}  // namespace net
