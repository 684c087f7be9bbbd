#include "net/loop/client_loop.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "base/mutex.h"

namespace net {

namespace asio = boost::asio;

struct clientLoop::state {
  asio::io_context io;
  // Keeps the loop running with nothing to do, until windDown.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
      asio::make_work_guard(io)};
  std::thread::id thread;

  base::mutex mu;
  std::vector<std::shared_ptr<const void>> tenants GUARDED_BY(mu);
  std::vector<std::function<void()>> windingDown GUARDED_BY(mu);
  std::vector<std::function<void()>> ended GUARDED_BY(mu);
  std::function<void(const std::string&)> fault GUARDED_BY(mu);
  bool windDownAsked GUARDED_BY(mu) = false;
  bool finished GUARDED_BY(mu) = false;
  base::condition finishedSignal;
};

clientLoop::clientLoop() : state_(std::make_unique<state>()) {}

clientLoop::~clientLoop() = default;

Result<std::shared_ptr<clientLoop>> clientLoop::start() {
  try {
    std::shared_ptr<clientLoop> l(new clientLoop());
    // The thread holds the loop: the last handler may drop every other reference to it.
    std::thread t([l] { l->run(); });
    l->state_->thread = t.get_id();
    t.detach();
    return l;
  } catch (const std::bad_alloc&) {
    return fail("cannot start the event loop: out of memory");
  } catch (const std::system_error& e) {
    return fail(std::string("cannot start the event loop: ") + e.what());
  }
}

void clientLoop::run() {
  auto& st = *state_;
  auto runOut = [&] {
    for (;;) {
      try {
        st.io.run();
        return;
      } catch (...) {
        std::function<void(const std::string&)> fault;
        {
          base::lock lock(st.mu);
          fault = st.fault;
        }
        if (fault) fault(exceptionText(std::current_exception()));
      }
    }
  };
  runOut();
  // From now on the tenants refuse new work; what was posted before they knew runs now.
  std::vector<std::function<void()>> ended;
  {
    base::lock lock(st.mu);
    ended.swap(st.ended);
  }
  for (auto& f : ended) f();
  st.io.restart();
  runOut();
  std::vector<std::shared_ptr<const void>> tenants;
  {
    base::lock lock(st.mu);
    tenants.swap(st.tenants);
  }
  tenants.clear();  // their sockets and timers go before the io_context
  base::lock lock(st.mu);
  st.finished = true;
  st.finishedSignal.notifyOne();
}

asio::io_context& clientLoop::context() {
  return state_->io;
}

bool clientLoop::onLoopThread() const {
  return std::this_thread::get_id() == state_->thread;
}

void clientLoop::post(std::function<void()> f) {
  asio::post(state_->io, std::move(f));
}

void clientLoop::keep(std::shared_ptr<const void> tenant) {
  base::lock lock(state_->mu);
  state_->tenants.push_back(std::move(tenant));
}

void clientLoop::onWindDown(std::function<void()> windingDown) {
  base::lock lock(state_->mu);
  state_->windingDown.push_back(std::move(windingDown));
}

void clientLoop::onEnded(std::function<void()> ended) {
  base::lock lock(state_->mu);
  state_->ended.push_back(std::move(ended));
}

void clientLoop::onFault(std::function<void(const std::string&)> fault) {
  base::lock lock(state_->mu);
  state_->fault = std::move(fault);
}

void clientLoop::windDown() {
  auto& st = *state_;
  {
    base::lock lock(st.mu);
    if (st.windDownAsked) return;
    st.windDownAsked = true;
  }
  // The tenants let go of their idle waits on the loop's thread; the guard goes there too,
  // after them (it is not to be touched by two threads).
  asio::post(st.io, [&st] {
    std::vector<std::function<void()>> windingDown;
    {
      base::lock lock(st.mu);
      windingDown.swap(st.windingDown);
    }
    for (auto& f : windingDown) f();
    st.work.reset();
  });
}

bool clientLoop::awaitEnd(std::chrono::milliseconds limit) {
  auto& st = *state_;
  const auto until = std::chrono::steady_clock::now() + limit;
  base::lock lock(st.mu);
  while (!st.finished) {
    if (!st.finishedSignal.waitUntil(st.mu, until)) return st.finished;
  }
  return true;
}

clientLoop::hold::hold(std::shared_ptr<clientLoop> l) : loop_(std::move(l)) {
  if (loop_) loop_->state_->io.get_executor().on_work_started();
}

clientLoop::hold& clientLoop::hold::operator=(hold&& o) noexcept {
  if (this != &o) {
    release();
    loop_ = std::move(o.loop_);
  }
  return *this;
}

clientLoop::hold::~hold() {
  release();
}

void clientLoop::hold::release() {
  if (!loop_) return;
  loop_->state_->io.get_executor().on_work_finished();
  loop_.reset();
}

}  // namespace net
