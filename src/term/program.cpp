/*
 * Runs the event loop of a full-screen terminal program. runProgram takes over the terminal, then
 * pops one message at a time from a shared queue, hands it to the model's update, gives the new
 * view to the renderer and starts the command that came back. An input thread turns key bytes and
 * signal numbers into messages, and command threads push their results, so the model's functions
 * run on the loop's thread alone. A run ends in a fixed order: the renderer stops, the input
 * thread and then the command threads are joined, and last the takeover object restores the
 * terminal.
 */
#include "term/program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "term/keys.h"
#include "term/renderer.h"

namespace term {

command quit() {
  return [](std::stop_token) -> message { return quitMsg{}; };
}

command tick(std::chrono::nanoseconds d,
             std::function<message(std::chrono::system_clock::time_point)> fn) {
  // Fixed when tick is called, so a late start of the command's thread does not lengthen the
  // timer.
  auto deadline = std::chrono::steady_clock::now() + d;
  return [deadline, fn = std::move(fn)](std::stop_token stop) -> message {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate stays false, so a spurious wake-up goes back to waiting; the deadline or a
    // stop request ends the wait. A stop yields an empty message, which commandTasks drops.
    cv.wait_until(lock, stop, deadline, [] { return false; });
    if (stop.stop_requested()) return {};
    return fn(std::chrono::system_clock::now());
  };
}

namespace {

// Messages of the loop's own that never reach the model.
struct interruptMsg {};
struct inputFailedMsg {};

// strerror may hand every thread the same buffer; the error category's text is made afresh.
std::string errnoText(const char* what) {
  return std::string(what) + ": " + std::generic_category().message(errno);
}

class messageQueue {
 public:
  void push(message m, bool urgent = false) {
    base::lock lock(mu_);
    // An urgent message overtakes those still waiting: with two keys queued, an interrupt is
    // popped next and ends the loop before either key reaches the model.
    if (urgent) {
      items_.push_front(std::move(m));
    } else {
      items_.push_back(std::move(m));
    }
    ready_.notifyOne();
  }
  message pop() {
    base::lock lock(mu_);
    while (items_.empty()) ready_.wait(mu_);
    message m = std::move(items_.front());
    items_.pop_front();
    return m;
  }

 private:
  base::mutex mu_;
  base::condition ready_;
  std::deque<message> items_ GUARDED_BY(mu_);
};

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // A non-blocking terminal whose buffer is full: wait up to 100 ms for room and try again,
      // instead of spinning.
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      return;  // the terminal is gone; nothing sensible is left to do with the bytes
    }
    // write may take only a part: if 4 of 10 bytes go out, the next round sends the other 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Asks the output first, then the input if that fails or reports 0 columns. When the second call
// fails too, the size is 0 by 0, which the renderer takes as unknown.
windowSizeMsg terminalSize(int outFd, int inFd) {
  winsize ws{};
  if (ioctl(outFd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) {
    if (ioctl(inFd, TIOCGWINSZ, &ws) != 0) return {};
  }
  return {ws.ws_col, ws.ws_row};
}

// Signals arrive on any thread of the process; the handler only writes the signal number
// into a pipe that the input task watches.
// Lock-free, so safe to read in a signal handler while the loop's thread sets it.
std::atomic<int> signalPipeWrite{-1};
// An atomic built on a lock could deadlock if the signal interrupted the thread holding it.
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void onSignal(int sig) {
  // The interrupted code may be about to read errno, so the write below must not leave its own
  // value there.
  int saved = errno;
  auto b = static_cast<unsigned char>(sig);
  int fd = signalPipeWrite.load();
  if (fd >= 0) {
    ssize_t n = ::write(fd, &b, 1);  // a full pipe already holds a wake-up
    (void)n;
  }
  errno = saved;
}

constexpr int caughtSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGWINCH};

// Everything the loop changed about the process and the terminal, undone in reverse order
// by the destructor, whichever way the loop ends.
class takeover {
 public:
  // Also runs after a begin that failed halfway, so each step is undone only if its flag, sequence
  // or descriptor shows that it was taken. The handlers go back before the pipe they write to is
  // closed.
  ~takeover() {
    if (!leaveSequence_.empty()) writeAll(outFd_, leaveSequence_);
    if (modeSet_) tcsetattr(inFd_, TCSANOW, &saved_);
    if (signalsSet_) {
      for (std::size_t i = 0; i < std::size(caughtSignals); ++i) {
        sigaction(caughtSignals[i], &previous_[i], nullptr);
      }
      signalPipeWrite.store(-1);
    }
    // ownedFd_ is set only for a /dev/tty opened in begin; descriptors passed in by the caller
    // stay open.
    for (int fd : {signalPipe_[0], signalPipe_[1], stopPipe_[0], stopPipe_[1], ownedFd_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  Result<void> begin(const options& o) {
    outFd_ = o.outputFd;
    inFd_ = o.inputFd;
    // A full screen drawn into a file or a pipe is of no use to anyone.
    if (!isatty(outFd_)) return fail(errnoText("output"));
    if (inFd_ < 0) {
      if (isatty(STDIN_FILENO)) {
        inFd_ = STDIN_FILENO;
      } else {
        ownedFd_ = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (ownedFd_ < 0) return fail(errnoText("open /dev/tty"));
        inFd_ = ownedFd_;
      }
    }
    if (pipe2(stopPipe_, O_CLOEXEC | O_NONBLOCK) != 0) return fail(errnoText("pipe"));
    if (o.catchSignals) {
      if (pipe2(signalPipe_, O_CLOEXEC | O_NONBLOCK) != 0) return fail(errnoText("pipe"));
      // Stored before the handlers are installed, so the first signal caught already finds its
      // pipe.
      signalPipeWrite.store(signalPipe_[1]);
      struct sigaction sa {};
      sa.sa_handler = onSignal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      for (std::size_t i = 0; i < std::size(caughtSignals); ++i) {
        sigaction(caughtSignals[i], &sa, &previous_[i]);
      }
      signalsSet_ = true;
    }

    if (tcgetattr(inFd_, &saved_) != 0) return fail(errnoText("tcgetattr"));
    termios raw = saved_;
    // Raw input (Ctrl+C arrives as a key), output processing left as it was.
    raw.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag &= ~tcflag_t(CSIZE | PARENB);
    raw.c_cflag |= CS8;
    // A read returns as soon as one byte is there; the wait for the rest of an escape sequence is
    // left to poll in readInput.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(inFd_, TCSANOW, &raw) != 0) return fail(errnoText("tcsetattr"));
    modeSet_ = true;

    std::string enter = "\x1b[?25l";
    // Each undo is put in front of the earlier ones. With both options on, leaving turns off
    // bracketed paste, then leaves the alternate screen, then shows the cursor.
    leaveSequence_ = "\x1b[?25h";
    if (o.altScreen) {
      enter += "\x1b[?1049h\x1b[2J\x1b[H";
      leaveSequence_ = "\x1b[?1049l" + leaveSequence_;
    }
    if (o.bracketedPaste) {
      enter += "\x1b[?2004h";
      leaveSequence_ = "\x1b[?2004l" + leaveSequence_;
    }
    writeAll(outFd_, enter);
    return {};
  }

  int inFd() const { return inFd_; }
  int outFd() const { return outFd_; }
  int signalFd() const { return signalPipe_[0]; }
  int stopFd() const { return stopPipe_[0]; }
  // Wakes readInput out of a poll that may have no time limit. The byte is not read back, so the
  // pipe stays readable until closed.
  void stopInput() {
    ssize_t n = ::write(stopPipe_[1], "x", 1);
    (void)n;
  }

 private:
  int inFd_ = -1, outFd_ = 1, ownedFd_ = -1;
  int signalPipe_[2] = {-1, -1};
  int stopPipe_[2] = {-1, -1};
  termios saved_{};
  bool modeSet_ = false;
  bool signalsSet_ = false;
  struct sigaction previous_[std::size(caughtSignals)]{};
  std::string leaveSequence_;
};

// Reads keys and signals until told to stop or the terminal fails.
void readInput(const takeover& t, std::chrono::milliseconds escTimeout, messageQueue& queue) {
  keyDecoder decoder;
  std::vector<std::string> keys;
  auto deliver = [&] {
    for (auto& k : keys) queue.push(keyMsg{std::move(k)});
    keys.clear();
  };
  char buf[4096];
  for (;;) {
    pollfd fds[3] = {{t.inFd(), POLLIN, 0}, {t.stopFd(), POLLIN, 0}, {t.signalFd(), POLLIN, 0}};
    nfds_t count = t.signalFd() >= 0 ? 3 : 2;
    // A time limit applies only while the decoder holds an unfinished key. With 50 ms, ESC
    // followed by "[A" within that time gives "up"; after it, flush has already delivered "esc".
    int timeout = decoder.waiting() ? static_cast<int>(escTimeout.count()) : -1;
    int r = ::poll(fds, count, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      queue.push(inputFailedMsg{});
      return;
    }
    if (r == 0) {
      decoder.flush(keys);
      deliver();
      continue;
    }
    if (fds[1].revents) return;
    if (count == 3 && (fds[2].revents & POLLIN)) {
      unsigned char sigs[64];
      ssize_t n = ::read(t.signalFd(), sigs, sizeof sigs);
      // A failed read gives n = -1, and the loop body is skipped.
      for (ssize_t i = 0; i < n; ++i) {
        if (sigs[i] == SIGINT) {
          queue.push(interruptMsg{}, true);
        } else if (sigs[i] == SIGWINCH) {
          queue.push(terminalSize(t.outFd(), t.inFd()));
        } else {
          // SIGTERM and SIGHUP queue up in order, so messages ahead of them are still handled.
          queue.push(quitMsg{});
        }
      }
    }
    if (fds[0].revents) {
      ssize_t n = ::read(t.inFd(), buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // Zero bytes means end of input, as after a hang-up; going on would make poll return at
      // once, again and again.
      if (n <= 0) {
        queue.push(inputFailedMsg{});
        return;
      }
      decoder.feed(std::string_view(buf, static_cast<std::size_t>(n)), keys);
      deliver();
    }
  }
}

// The tasks commands run on; each is told to stop and joined when the loop ends.
class commandTasks {
 public:
  explicit commandTasks(messageQueue& queue) : queue_(queue) {}
  ~commandTasks() {
    for (auto& t : tasks_) t.thread.request_stop();
    tasks_.clear();  // joins
  }
  void start(command cmd) {
    // Finished threads are collected here, at the next start, so they do not pile up over a long
    // run. done is set after the push, leaving the join little to wait for.
    std::erase_if(tasks_, [](const task& t) { return t.done->load(); });  // joins them
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back({done, std::jthread([this, cmd = std::move(cmd), done](std::stop_token st) {
                        message m = cmd(st);
                        if (m.has_value() && !st.stop_requested()) queue_.push(std::move(m));
                        done->store(true);
                      })});
  }

 private:
  struct task {
    // Shared with the thread, because the vector may move its tasks while the thread still has to
    // set the flag.
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  messageQueue& queue_;
  std::vector<task> tasks_;
};

}  // namespace

Result<endReason> runProgram(const modelFunctions& model, const options& opts) {
  // Declared first and so destroyed last: the threads that draw or read have ended before the
  // terminal is restored.
  takeover t;
  if (auto ok = t.begin(opts); !ok) return std::unexpected(ok.error());

  messageQueue queue;
  renderer screen([fd = t.outFd()](std::string_view bytes) { writeAll(fd, bytes); },
                  opts.frameInterval);
  // Read after the SIGWINCH handler is in place, so with signals caught a later change still
  // arrives as a message.
  windowSizeMsg size = terminalSize(t.outFd(), t.inFd());
  screen.resize(size.width, size.height);

  commandTasks tasks(queue);
  command first = model.init();
  screen.setFrame(model.view());
  // Queued before the input thread and the first command start, so the size is the first ordinary
  // message the model gets.
  queue.push(size);
  std::jthread input([&] { readInput(t, opts.escTimeout, queue); });
  if (first) tasks.start(std::move(first));

  Result<endReason> result = endReason::quit;
  for (;;) {
    message msg = queue.pop();
    if (msg.type() == typeid(interruptMsg)) {
      screen.stop(false);
      result = endReason::interrupted;
      break;
    }
    if (msg.type() == typeid(quitMsg)) {
      // Setting the frame marks it as new, so stop(true) has something to paint.
      screen.setFrame(model.view());
      screen.stop(true);
      break;
    }
    if (msg.type() == typeid(inputFailedMsg)) {
      screen.stop(false);
      result = endReason::inputLost;
      break;
    }
    // The renderer learns the size before the new view is set, and the model still gets the
    // message.
    if (auto* ws = std::any_cast<windowSizeMsg>(&msg)) screen.resize(ws->width, ws->height);
    command cmd = model.update(msg);
    screen.setFrame(model.view());
    if (cmd) tasks.start(std::move(cmd));
  }
  t.stopInput();
  input.join();
  return result;
}

}  // namespace term
