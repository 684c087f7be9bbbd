#include "net/exchange_thread.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <new>
#include <optional>
#include <system_error>

#include "net/loop_exchanges.h"

namespace net {

namespace asio = boost::asio;

namespace {

constexpr std::string_view closedCause = "the HTTP client was closed before the answer came";

}  // namespace

struct exchangeThread::loop {
  // Half of a crowd is what this thread is for: those connections close when done, as the
  // crowd's own do on libcurl, so that the client keeps no more open than its loop's.
  explicit loop(std::size_t maxConnections) : exchanges(io, maxConnections, false) {}

  asio::io_context io;
  // Keeps the loop running with nothing to do, until stop.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
      asio::make_work_guard(io)};
  loopExchanges exchanges;
};

exchangeThread::exchangeThread(std::shared_ptr<const void> keep) : keep_(std::move(keep)) {}

Result<std::shared_ptr<exchangeThread>> exchangeThread::start(std::shared_ptr<const void> keep,
                                                              std::size_t maxConnections) {
  std::shared_ptr<exchangeThread> t(new exchangeThread(std::move(keep)));
  try {
    t->loop_ = std::make_unique<loop>(maxConnections);
    // The thread holds its own reference: it may be the last to go (see stop).
    t->thread_ = std::thread([t] { t->loop_->io.run(); });
  } catch (const std::bad_alloc&) {
    return fail("net/http: cannot start the exchange thread: out of memory");
  } catch (const std::system_error& e) {
    return fail(std::string("net/http: cannot start the exchange thread: ") + e.what());
  }
  return t;
}

exchangeThread::~exchangeThread() {
  if (thread_.joinable()) thread_.detach();  // destroyed on the thread itself
}

void exchangeThread::add(std::unique_ptr<pendingExchange> p) {
  p = loop_->exchanges.start(std::move(p), keep_);
  if (p) p->done(p->ex.abandon(closedCause));
}

std::size_t exchangeThread::load() const {
  return loop_->exchanges.load();
}

void exchangeThread::stop() {
  std::call_once(stopped_, [this] {
    // Exchanges handed over before this are queued ahead of the end posted after it; any
    // later one fails in add.
    loop_->exchanges.loopEnded();
    asio::post(loop_->io, [l = loop_.get()] {
      l->exchanges.failAll(closedCause);
      l->exchanges.windDown();
    });
    // With every exchange ended and nothing of theirs kept, the loop runs out of work.
    loop_->work.reset();
  });
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

}  // namespace net
