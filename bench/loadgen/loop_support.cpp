/*
 * Links the load generator's event loop to its script and its time limit. Input is buffered and
 * handed out line by line, while output is flushed per line so a piped script sees it at once. A
 * timer that never expires serves as a wake-up, and a real one ends overdue runs.
 */
#include "loop_support.h"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>

namespace loadgen {

// The descriptor closes what it owns, so it gets a duplicate and standard input stays open.
controlInput::controlInput(asio::io_context& ioc) : in_(ioc, ::dup(STDIN_FILENO)) {}

asio::awaitable<std::string> controlInput::nextLine() {
  auto [ec, n] = co_await asio::async_read_until(in_, asio::dynamic_buffer(buffered_), '\n',
                                                 asio::as_tuple(asio::use_awaitable));
  if (ec) co_return "";
  // n includes the line feed: "go\nquit\n" gives n = 3, returns "go" and keeps "quit\n" for the
  // next call.
  std::string line = buffered_.substr(0, n - 1);
  buffered_.erase(0, n);
  co_return line;
}

// The flag covers a set() that comes before the wait, when there is nothing to cancel.
asio::awaitable<void> doneSignal::wait() {
  while (!done_) co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
}

void say(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void armDeadline(asio::steady_timer& timer, std::chrono::seconds limit, tally& measured,
                 std::size_t requests) {
  timer.expires_after(limit);
  timer.async_wait([&measured, requests, limit](boost::system::error_code ec) {
    if (ec) return;
    measured.stop();
    // With 1000 requests and 990 done, ten errors are added.
    for (std::size_t i = measured.done(); i < requests; ++i)
      measured.error("no answer within " + std::to_string(limit.count()) + " s");
    say("result " + measured.report());
    std::_Exit(3);
  });
}

}  // namespace loadgen
