/*
 * Keeps a fixed number of HTTP connections busy with one prebuilt request and feeds the outcomes
 * to a tally. drive connects, runs an uncounted warm-up phase, waits for "go", then runs the
 * measured phase over the same sockets. In a phase one coroutine per socket draws from a shared
 * counter, and the last to finish wakes the phase. Everything runs on one thread, so the counters
 * need no locks.
 */
#include "direct_load.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <vector>

#include "loop_support.h"

namespace loadgen {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
constexpr auto token = asio::as_tuple(asio::use_awaitable);

// The request as the client under test would send it to the app: the same headers, the Host
// of the local URL, and the two headers forwarding adds.
http::request<http::string_body> buildRequest(const loadPlan& plan, int port) {
  http::request<http::string_body> req{http::string_to_verb(plan.method), plan.path, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::accept, "*/*");
  req.set(http::field::user_agent, "pelorin-bench");
  req.set(http::field::accept_encoding, "gzip");
  req.set("X-Forwarded-Host", plan.host);
  // The label before the first dot: "bench.pelorin.dev" gives "bench". A host without a dot is
  // used whole, since npos takes the full string.
  req.set("X-Tunnel-Subdomain", plan.host.substr(0, plan.host.find('.')));
  if (plan.uploadBytes > 0) {
    req.set(http::field::content_type, "application/octet-stream");
    req.body() = uploadBody(plan.uploadBytes);
  }
  // Must follow the body, because it derives Content-Length from it.
  req.prepare_payload();
  return req;
}

class directLoad {
 public:
  directLoad(asio::io_context& ioc, const loadPlan& plan, int port)
      : ioc_(ioc), plan_(plan), request_(buildRequest(plan, port)), phaseDone_(ioc) {}

  // Opens the kept-alive connections, one per request in flight.
  asio::awaitable<bool> connect(int port) {
    const tcp::endpoint app(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    for (std::size_t i = 0; i < plan_.inFlight; ++i) {
      tcp::socket s(ioc_);
      auto [ec] = co_await s.async_connect(app, token);
      if (ec) co_return false;
      s.set_option(tcp::no_delay(true));
      // The vector is complete before a phase starts; exchanges holds references into it, so it
      // must not grow while one runs.
      sockets_.push_back(std::move(s));
    }
    co_return true;
  }

  asio::awaitable<void> phase(std::size_t count, tally* measured) {
    toSend_ = count;
    running_ = sockets_.size();
    measured_ = measured;
    // Clears the signal left by the previous phase, without which wait() would return at once.
    // This and the counters must be set before the coroutines start.
    phaseDone_.reset();
    for (auto& s : sockets_) asio::co_spawn(ioc_, exchanges(s), asio::detached);
    co_await phaseDone_.wait();
  }

 private:
  // Request after request on one connection while the phase has some left.
  asio::awaitable<void> exchanges(tcp::socket& s) {
    beast::flat_buffer buffer;
    // No suspension lies between this test and the decrement, so two connections cannot take the
    // same request. The time limit applies to the measured phase alone.
    while (toSend_ > 0 && !(measured_ != nullptr && measured_->overTime())) {
      --toSend_;
      const auto sent = tally::clock::now();
      auto [wec, wn] = co_await http::async_write(s, request_, token);
      http::response_parser<http::string_body> parser;
      // Beast's default limit of 8 MB for a response body would fail larger answers.
      parser.body_limit(boost::none);
      boost::system::error_code rec;
      if (!wec) std::tie(rec, std::ignore) = co_await http::async_read(s, buffer, parser, token);
      if (wec || rec) {
        if (measured_ != nullptr) measured_->error((wec ? wec : rec).message());
        break;  // the connection is unusable; the others carry on
      }
      const auto& answer = parser.get();
      if (measured_ != nullptr)
        measured_->answer(tally::clock::now() - sent, answer.result_int(), answer.body());
    }
    if (--running_ == 0) phaseDone_.set();
  }

  asio::io_context& ioc_;
  const loadPlan& plan_;
  // Shared by all connections at once: writes only read it, so a large upload body exists once. It
  // must not change during a phase.
  http::request<http::string_body> request_;
  std::vector<tcp::socket> sockets_;
  doneSignal phaseDone_;
  std::size_t toSend_ = 0, running_ = 0;
  tally* measured_ = nullptr;
};

asio::awaitable<int> drive(asio::io_context& ioc, const loadPlan& plan, int port, tally& measured) {
  controlInput control(ioc);
  directLoad load(ioc, plan, port);
  if (!co_await load.connect(port)) {
    say("loadgen: cannot connect to the app");
    co_return 2;
  }
  say("connected");
  co_await load.phase(plan.warmup, nullptr);
  say("ready");
  // End of input yields "", so a script that has gone away ends the run here with status 2.
  if (co_await control.nextLine() != "go") co_return 2;
  measured.start();
  co_await load.phase(plan.requests, &measured);
  measured.stop();
  say("result " + measured.report());
  // Holds the connections open after the result until the script sends a line or closes the input.
  co_await control.nextLine();
  co_return 0;
}

}  // namespace

int runDirect(const loadPlan& plan, int port) {
  asio::io_context ioc(1);
  tally measured(plan);
  asio::steady_timer deadline(ioc);
  // Armed before the loop runs, so the limit also covers connecting and the wait for "go".
  armDeadline(deadline, plan.timeout, measured, plan.requests);
  int status = 2;
  // The stop is needed because the pending deadline timer would otherwise keep run() going. An
  // exception in drive becomes status 2.
  asio::co_spawn(ioc, drive(ioc, plan, port, measured), [&](std::exception_ptr e, int s) {
    status = e ? 2 : s;
    ioc.stop();
  });
  ioc.run();
  return status;
}

}  // namespace loadgen
