#pragma once

// Asio pieces shared by the two sides of the load generator; included only by its .cpp files.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "tally.h"

namespace loadgen {

namespace asio = boost::asio;

// Lines from the script that drives us, read from standard input without blocking the loop.
class controlInput {
 public:
  explicit controlInput(asio::io_context& ioc);
  // The next line without its line feed; "" at end of input.
  asio::awaitable<std::string> nextLine();

 private:
  asio::posix::stream_descriptor in_;
  std::string buffered_;
};

// A one-shot wake-up for a coroutine that waits until a phase has finished.
class doneSignal {
 public:
  explicit doneSignal(asio::io_context& ioc) : timer_(ioc, asio::steady_timer::time_point::max()) {}
  void set() {
    done_ = true;
    timer_.cancel();
  }
  asio::awaitable<void> wait();
  void reset() {
    done_ = false;
    timer_.expires_at(asio::steady_timer::time_point::max());
  }

 private:
  asio::steady_timer timer_;
  bool done_ = false;
};

// Prints one line of the protocol with the script and flushes it.
void say(std::string_view line);

// Ends the process when the whole run has not finished in time, reporting what was measured
// (every request still out counts as an error).
void armDeadline(asio::steady_timer& timer, std::chrono::seconds limit, tally& measured,
                 std::size_t requests);

}  // namespace loadgen
