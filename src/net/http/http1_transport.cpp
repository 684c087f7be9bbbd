#include "net/http/http1_transport.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <vector>

#include "net/http/http1_exchange.h"

namespace net {

namespace asio = boost::asio;
using boost::system::error_code;
using clock = std::chrono::steady_clock;

struct http1Transport::state final : http1Home {
  state(asio::io_context& io, curlTransport& curl, onwardFn onward, std::function<void()> ended,
        bool keepCrowded)
      : http1Home(io, keepCrowded),
        curl(curl),
        onwardTo(std::move(onward)),
        endedFn(std::move(ended)),
        timer(io) {}

  curlTransport& curl;
  onwardFn onwardTo;
  std::function<void()> endedFn;
  std::vector<std::shared_ptr<http1Exchange>> inFlight;
  // One timer for every exchange's time limit, moved only to an earlier time.
  asio::steady_timer timer;
  clock::time_point timerDue = clock::time_point::max();

  void settle(std::unique_ptr<inFlightRequest> p, Result<httpAnswer> outcome) override {
    curl.settle(*p, std::move(outcome));
  }
  void onward(std::unique_ptr<inFlightRequest> p, bool toCurl) override {
    onwardTo(std::move(p), toCurl);
  }
  std::shared_ptr<http1Exchange> remove(http1Exchange& x) override {
    auto gone = std::move(inFlight[x.slot]);
    if (x.slot + 1 != inFlight.size()) {
      inFlight[x.slot] = std::move(inFlight.back());
      inFlight[x.slot]->slot = x.slot;
    }
    inFlight.pop_back();
    return gone;
  }
  void ended() override { endedFn(); }

  // Starts p, its hop planned, when it is one to carry here; gives p back untouched otherwise.
  std::unique_ptr<inFlightRequest> start(std::unique_ptr<inFlightRequest> p,
                                         std::shared_ptr<requestFlow>* flow) {
    if (!p->hops.plainHTTP()) return p;
    auto app = pool.addressOf(p->hops.target());
    if (!app) return p;
    const auto due = p->hops.deadline();
    auto x = std::make_shared<http1Exchange>(*this, std::move(p), *app);
    x->slot = inFlight.size();
    inFlight.push_back(x);
    watch(due);
    if (flow != nullptr) *flow = x;
    x->start();
    return nullptr;
  }

  void watch(clock::time_point due) {
    if (due >= timerDue) return;
    timerDue = due;
    timer.expires_at(due);
    timer.async_wait([this](error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      timerDue = clock::time_point::max();
      expire();
    });
  }

  void expire() {
    const auto now = clock::now();
    for (auto late = inFlight; const auto& x : late) x->expire(now);
    auto next = clock::time_point::max();
    for (const auto& x : inFlight) {
      if (x->watched()) next = std::min(next, x->deadline());
    }
    if (next != clock::time_point::max()) watch(next);
  }
};

http1Transport::http1Transport(asio::io_context& io, curlTransport& curl, onwardFn onward,
                               std::function<void()> ended, bool keepCrowded)
    : state_(std::make_unique<state>(io, curl, std::move(onward), std::move(ended), keepCrowded)) {}

http1Transport::~http1Transport() = default;

std::unique_ptr<inFlightRequest> http1Transport::start(std::unique_ptr<inFlightRequest> p,
                                                       std::shared_ptr<requestFlow>* flow) {
  return state_->start(std::move(p), flow);
}

std::size_t http1Transport::inFlight() const {
  return state_->inFlight.size();
}

void http1Transport::windDown() {
  state_->pool.closeAll();
  state_->timer.cancel();
  state_->timerDue = clock::time_point::max();
}

void http1Transport::failAll(std::string_view cause) {
  auto& st = *state_;
  while (!st.inFlight.empty()) st.inFlight.back()->failWith(cause);
  st.pool.closeAll();
}

}  // namespace net
