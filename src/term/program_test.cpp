/*
 * Runs the terminal loop against a pseudo-terminal and checks how it takes the terminal over,
 * delivers messages, ends and restores the modes. Bytes typed at the master reach term::run on one
 * thread, whose model logs them in a journal; what the program draws comes back through a reader
 * thread into out_. The test thread waits for either side on condition variables with a
 * five-second limit, so a hang becomes a failure. The last test needs no threads: it passes a pipe
 * for one side and expects an error.
 */
#include "term/program.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// What a test model saw, shared with the test thread.
struct journal {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> events;
  // View raises this under mu; the tests touch it without the lock only while no program is
  // running.
  int views = 0;

  void add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
    changed.notify_all();
  }
  // Searches the whole history, so an event logged before the call counts too. Returns false after
  // five seconds.
  bool waitFor(const std::string& e) {
    std::unique_lock lock(mu);
    return changed.wait_for(
        lock, 5s, [&] { return std::find(events.begin(), events.end(), e) != events.end(); });
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return events;
  }
};

struct fired {};

// Logs what it receives; "q" quits, "t" starts a short timer whose message quits.
struct recordingModel {
  // Update returns copies of the model, and the pointer makes them all write to one journal, which
  // must outlive the run.
  journal* log;

  term::command Init() const { return nullptr; }
  std::pair<recordingModel, term::command> Update(const term::message& msg) const {
    // The pointer form of any_cast gives null on another type, so this chain picks the branch by
    // the message's type.
    if (auto* k = std::any_cast<term::keyMsg>(&msg)) {
      log->add("key " + k->key);
      if (k->key == "q") return {*this, term::quit()};
      if (k->key == "t") {
        return {*this, term::tick(10ms, [](auto) { return term::message(fired{}); })};
      }
    } else if (auto* s = std::any_cast<term::windowSizeMsg>(&msg)) {
      log->add("size " + std::to_string(s->width) + "x" + std::to_string(s->height));
    } else if (msg.type() == typeid(fired)) {
      log->add("fired");
      return {*this, term::quit()};
    }
    return {*this, nullptr};
  }
  std::string View() const {
    // The count goes into the text, so successive frames differ and the number on the screen tells
    // how many views were made.
    std::lock_guard lock(log->mu);
    return "frame " + std::to_string(++log->views);
  }
};

// A pseudo-terminal of 100x30 whose far end the test reads and types into.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    winsize ws{};
    ws.ws_col = 100;
    ws.ws_row = 30;
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, &ws), 0);
    // Saved before any program touches the modes, as the reference for the restore checks.
    ASSERT_EQ(tcgetattr(slave_, &before_), 0);
    reader_ = std::thread([this, fd = master_] {
      char buf[4096];
      while (!stopReading_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;  // a short timeout to notice stopReading_
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return;
        std::lock_guard lock(mu_);
        out_.append(buf, static_cast<std::size_t>(n));
        changed_.notify_all();
      }
    });
  }
  void TearDown() override {
    if (program_.joinable()) {
      // waitForEnd returns at once if the result is already stored; otherwise "q" is typed after
      // its timeout, because joining a loop that still runs would block.
      if (!waitForEnd()) type("q");  // a failed test must not leave the loop running
      program_.join();
    }
    ::close(slave_);
    closeMaster();
  }
  // The far end goes away: the program's reads then fail.
  void closeMaster() {
    // The reader notices the flag within its 50 ms poll and is joined before the close, so it
    // cannot read a closed descriptor. The joinable and -1 checks let TearDown call this again
    // after a test has done so.
    stopReading_ = true;
    if (reader_.joinable()) reader_.join();
    if (master_ >= 0) {
      ::close(master_);
      master_ = -1;
    }
  }

  void start(bool catchSignals = false) {
    term::options o;
    o.altScreen = true;
    o.catchSignals = catchSignals;
    o.inputFd = slave_;
    o.outputFd = slave_;
    // The options are captured by value because start returns, and its local o goes away, while
    // the thread still runs.
    program_ = std::thread([this, o] {
      auto r = term::run(recordingModel{&log_}, o);
      std::lock_guard lock(mu_);
      result_ = r;
      changed_.notify_all();
    });
  }
  bool waitForOutput(const std::string& needle) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 5s, [&] { return out_.find(needle) != std::string::npos; });
  }
  // The outer optional is empty if the program has not ended in time; the inner Result tells a
  // normal end from an error.
  std::optional<Result<term::endReason>> waitForEnd() {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, 5s, [&] { return result_.has_value(); });
    return result_;
  }
  void type(std::string_view bytes) {
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  std::string output() {
    std::lock_guard lock(mu_);
    return out_;
  }

  int master_ = -1, slave_ = -1;
  termios before_{};
  journal log_;
  std::atomic<bool> stopReading_{false};
  // Both threads use members declared below them, which are destroyed first, so TearDown has to
  // join them before destruction begins.
  std::thread reader_, program_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string out_;
  std::optional<Result<term::endReason>> result_;
};

TEST_F(ProgramTest, OwnsTheTerminalWhileRunningAndRestoresItAfterQuit) {
  start();
  ASSERT_TRUE(waitForOutput("frame ")) << output();
  termios during{};
  ASSERT_EQ(tcgetattr(slave_, &during), 0);
  EXPECT_FALSE(during.c_lflag & (ICANON | ECHO | ISIG));
  EXPECT_TRUE(during.c_oflag & OPOST);

  // With ISIG off, byte 0x03 arrives as the key ctrl+c and raises no signal. ESC directly followed
  // by "q" is one key, alt+q, which does not quit.
  type("a\x03Q\x1bq");
  ASSERT_TRUE(log_.waitFor("key alt+q"));
  type("\x1b");  // alone: "esc" once the short wait has passed
  ASSERT_TRUE(log_.waitFor("key esc"));
  // Text between the paste markers arrives as the single key "[xq]", so the "q" inside it does not
  // quit; the one after the end marker does.
  type("\x1b[200~xq\x1b[201~q");
  auto result = waitForEnd();
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(**result, term::endReason::quit);

  EXPECT_EQ(log_.snapshot(),
            (std::vector<std::string>{"size 100x30", "key a", "key ctrl+c", "key Q", "key alt+q",
                                      "key esc", "key [xq]", "key q"}));
  // The result can be stored before the reader has fetched the last bytes, so wait for the final
  // sequence before taking the copy.
  ASSERT_TRUE(waitForOutput("\x1b[?25h"));
  std::string out = output();
  auto enter = out.find("\x1b[?25l\x1b[?1049h\x1b[2J\x1b[H\x1b[?2004h");
  auto leave = out.find("\x1b[?2004l\x1b[?1049l\x1b[?25h");
  ASSERT_NE(enter, std::string::npos);
  ASSERT_NE(leave, std::string::npos);
  EXPECT_LT(enter, out.find("frame "));  // frames in quick succession are drawn as the newest
  // One frame before the first message, one after each of the eight, and a last one at the
  // quit; identical texts are not repainted, the last frame is.
  EXPECT_EQ(log_.views, 1 + 8 + 1);
  EXPECT_LT(out.find("frame 10"), leave);

  termios after{};
  ASSERT_EQ(tcgetattr(slave_, &after), 0);
  EXPECT_EQ(after.c_lflag, before_.c_lflag);
  EXPECT_EQ(after.c_iflag, before_.c_iflag);
  EXPECT_EQ(after.c_oflag, before_.c_oflag);
  EXPECT_EQ(after.c_cflag, before_.c_cflag);
}

TEST_F(ProgramTest, CommandsRunOnTheirOwnAndTheirMessagesReachUpdate) {
  start();
  ASSERT_TRUE(waitForOutput("frame "));
  type("t");
  auto result = waitForEnd();
  ASSERT_TRUE(result.has_value() && result->has_value());
  EXPECT_EQ(log_.snapshot(), (std::vector<std::string>{"size 100x30", "key t", "fired"}));
}

TEST_F(ProgramTest, InterruptEndsAtOnceTerminationLikeQuit) {
  struct {
    int sig;
    term::endReason want;
  } cases[] = {{SIGINT, term::endReason::interrupted},
               {SIGTERM, term::endReason::quit},
               {SIGHUP, term::endReason::quit}};
  for (auto c : cases) {
    // No program runs at this point, so the count and the result can be reset without locks. A
    // result left from the previous round would make waitForEnd return at once.
    log_.views = 0;
    result_.reset();
    start(true);
    ASSERT_TRUE(log_.waitFor("size 100x30"));  // the handlers are in place by now
    ::kill(::getpid(), c.sig);
    auto result = waitForEnd();
    // start assigns a new thread to program_, and assigning over a joinable std::thread terminates
    // the process.
    program_.join();
    ASSERT_TRUE(result.has_value() && result->has_value()) << c.sig;
    EXPECT_EQ(**result, c.want) << c.sig;
    // Only a termination draws a last frame.
    EXPECT_EQ(log_.views, c.sig == SIGINT ? 2 : 3) << c.sig;
    termios after{};
    ASSERT_EQ(tcgetattr(slave_, &after), 0);
    EXPECT_EQ(after.c_lflag, before_.c_lflag);
    // Otherwise the next round's waitFor would find the old size event and send the signal too
    // early.
    log_.events.clear();
  }
}

TEST_F(ProgramTest, LostTerminalEndsTheLoop) {
  start();
  ASSERT_TRUE(waitForOutput("frame "));
  closeMaster();
  auto result = waitForEnd();
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(**result, term::endReason::inputLost);
}

TEST(Program, FailsBeforeDrawingWithoutATerminalOnEitherSide) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios before{};
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  for (bool inputIsTerminal : {false, true}) {
    SCOPED_TRACE(inputIsTerminal ? "output is a pipe" : "input is a pipe");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    journal log;
    term::options o;
    o.inputFd = inputIsTerminal ? slave : fds[0];
    o.outputFd = inputIsTerminal ? fds[1] : slave;
    o.catchSignals = false;
    auto r = term::run(recordingModel{&log}, o);
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(log.views, 0);
    ::close(fds[1]);
    // The write end is closed by now, so reading the empty pipe returns 0 at once instead of
    // blocking.
    char c;
    EXPECT_EQ(::read(fds[0], &c, 1), 0);  // nothing was written
    ::close(fds[0]);
  }
  termios after{};
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);  // the terminal's modes were left alone
  // Polled while the slave is still open, since a hangup would also make poll return nonzero.
  pollfd p{master, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);  // and nothing was drawn on it
  ::close(slave);
  ::close(master);
}

}  // namespace
