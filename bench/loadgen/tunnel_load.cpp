/*
 * Drives one WebSocket client through a warm-up and a measured phase, keeping a bounded number of
 * requests out at a time. runTunnel listens and runs drive on the io_context; drive accepts the
 * client, starts a reader and a writer coroutine on the connection, then runs the phases between
 * control lines. The writer takes messages from a queue that incoming answers refill, so the
 * client's pace sets the load. The coroutines share the queue, counters and send times without
 * locks, which works only while one thread runs the io_context.
 */
#include "tunnel_load.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>
#include <iostream>
#include <unordered_map>

#include "loop_support.h"
#include "request_json.h"

namespace loadgen {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
// Awaited operations return their error code in a tuple instead of throwing it.
constexpr auto token = asio::as_tuple(asio::use_awaitable);

// One client connection and the requests on it. Single-threaded: everything runs on the
// io_context's one thread.
class tunnelLoad {
 public:
  tunnelLoad(asio::io_context& ioc, const loadPlan& plan, websocket::stream<tcp::socket> ws)
      : plan_(plan), ws_(std::move(ws)), template_(plan), wake_(ioc), phaseDone_(ioc) {}

  // Sends count requests, at most plan.inFlight at once, and returns when all are answered.
  asio::awaitable<void> phase(std::size_t count, tally* measured) {
    toSend_ = count;
    toAnswer_ = count;
    measured_ = measured;
    phaseDone_.reset();
    if (count == 0) co_return;
    // Fills the window; from then on answered queues one request per answer. With 5 requests and
    // inFlight 2, two are queued here, the first three answers queue one each, and the fifth sets
    // phaseDone_.
    for (std::size_t i = 0; i < plan_.inFlight && toSend_ > 0; ++i) queueNext();
    co_await phaseDone_.wait();
  }

  asio::awaitable<void> reader() {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws_.async_read(buffer, token);
      if (ec) {
        failAll("read: " + ec.message());
        co_return;
      }
      const auto data = buffer.cdata();
      answered({static_cast<const char*>(data.data()), data.size()});
      buffer.consume(buffer.size());
    }
  }

  asio::awaitable<void> writer() {
    for (;;) {
      if (queue_.empty()) {
        // The timer serves as a wake-up signal: it is set never to expire, and queueNext cancels
        // it. The wait's result is ignored because the loop looks at the queue again. Nothing can
        // be queued between the check and the wait, as the coroutine does not suspend there.
        wake_.expires_at(asio::steady_timer::time_point::max());
        co_await wake_.async_wait(token);
        continue;
      }
      // Moved into locals because the text must stay alive until the write finishes, after its
      // queue entry is gone.
      auto [id, message] = std::move(queue_.front());
      queue_.pop_front();
      // Recorded before the write, since the reader may handle the answer before this coroutine
      // resumes. The latency thus includes the write but not the time spent in the queue.
      sentAt_[id] = tally::clock::now();
      auto [ec, n] = co_await ws_.async_write(asio::buffer(message), token);
      if (ec) {
        failAll("write: " + ec.message());
        co_return;
      }
    }
  }

  asio::awaitable<void> close() { co_await ws_.async_close(websocket::close_code::normal, token); }

 private:
  void queueNext() {
    --toSend_;
    // Ids keep rising from the warm-up into the measured phase, so the two never share one.
    auto id = std::to_string(nextId_++);
    auto message = template_.message(id);
    queue_.emplace_back(std::move(id), std::move(message));
    wake_.cancel();
  }

  void answered(std::string_view message) {
    auto r = decodeResponse(message);
    auto sent = sentAt_.find(r.id);
    // The first answer erases its id, so a repeated one lands here. toAnswer_ stays as it is,
    // because no outstanding request has been settled.
    if (sent == sentAt_.end()) {
      // An answer to nothing we sent, or a second answer: a fault of the client.
      if (measured_ != nullptr) measured_->error("answer to unknown id \"" + r.id + "\"");
      std::cerr << "loadgen: answer to unknown id " << r.id << ": " << r.error << "\n";
      return;
    }
    const auto latency = tally::clock::now() - sent->second;
    sentAt_.erase(sent);
    if (measured_ != nullptr) {
      if (!r.error.empty())
        measured_->error(r.error);
      else
        r.sample.used ? measured_->answer(latency, r.status, r.sample)
                      : measured_->answer(latency, r.status, r.body);
    }
    // Once time is up, requests not yet queued are given up, while those already queued are still
    // awaited. With toSend_ 40 and toAnswer_ 48, toAnswer_ drops to 8, then to 7 as this answer is
    // counted.
    if (toSend_ > 0 && measured_ != nullptr && measured_->overTime()) {
      toAnswer_ -= toSend_;
      toSend_ = 0;
    }
    if (toSend_ > 0) queueNext();
    if (--toAnswer_ == 0) phaseDone_.set();
  }

  // The connection is gone: what is still out will never be answered.
  void failAll(const std::string& why) {
    if (measured_ != nullptr)
      for (std::size_t i = 0; i < toAnswer_; ++i) measured_->error(why);
    // Zeroed so that a second call, when reader and writer both fail, adds no further errors.
    toAnswer_ = 0;
    toSend_ = 0;
    phaseDone_.set();
  }

  const loadPlan& plan_;
  websocket::stream<tcp::socket> ws_;
  requestTemplate template_;
  std::deque<std::pair<std::string, std::string>> queue_;
  std::unordered_map<std::string, tally::clock::time_point> sentAt_;
  asio::steady_timer wake_;
  doneSignal phaseDone_;
  std::size_t toSend_ = 0, toAnswer_ = 0, nextId_ = 1;
  tally* measured_ = nullptr;
};

// Accepts TCP connections until one upgrades at /connect with a token.
asio::awaitable<std::optional<websocket::stream<tcp::socket>>> acceptClient(
    tcp::acceptor& acceptor) {
  // A refused or failed upgrade uses up one attempt, and its socket closes on leaving scope; a
  // failed accept ends the search at once.
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto [ec, socket] = co_await acceptor.async_accept(token);
    if (ec) co_return std::nullopt;
    socket.set_option(tcp::no_delay(true));
    beast::flat_buffer buffer;
    http::request<http::string_body> upgrade;
    auto [rec, rn] = co_await http::async_read(socket, buffer, upgrade, token);
    const std::string_view target = upgrade.target();
    if (rec || !target.starts_with("/connect?") || target.find("token=") == target.npos) {
      std::cerr << "loadgen: refused upgrade at " << target << "\n";
      continue;
    }
    websocket::stream<tcp::socket> ws(std::move(socket));
    ws.read_message_max(0);  // no limit: answers of tens of MiB are expected
    // Each message goes out as a single frame, whatever its size.
    ws.auto_fragment(false);
    ws.text(true);
    auto [aec] = co_await ws.async_accept(upgrade, token);
    if (aec) {
      std::cerr << "loadgen: upgrade failed: " << aec.message() << "\n";
      continue;
    }
    co_return std::move(ws);
  }
  co_return std::nullopt;
}

asio::awaitable<int> drive(asio::io_context& ioc, const loadPlan& plan, tcp::acceptor& acceptor,
                           tally& measured) {
  controlInput control(ioc);
  auto ws = co_await acceptClient(acceptor);
  if (!ws) co_return 2;
  say("connected");
  tunnelLoad load(ioc, plan, std::move(*ws));
  asio::co_spawn(ioc, load.reader(), asio::detached);
  asio::co_spawn(ioc, load.writer(), asio::detached);

  // Without a tally the warm-up records no errors or latencies and ignores the plan's duration.
  co_await load.phase(plan.warmup, nullptr);
  say("ready");
  if (co_await control.nextLine() != "go") co_return 2;
  measured.start();
  co_await load.phase(plan.requests, &measured);
  measured.stop();
  say("result " + measured.report());
  co_await control.nextLine();  // "quit", or the end of input
  co_await load.close();
  co_return 0;
}

}  // namespace

int runTunnel(const loadPlan& plan, int port) {
  asio::io_context ioc(1);
  tcp::acceptor acceptor(ioc,
                         {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  say("port " + std::to_string(acceptor.local_endpoint().port()));

  tally measured(plan);
  asio::steady_timer deadline(ioc);
  armDeadline(deadline, plan.timeout, measured, plan.requests);
  // Stays 2 unless drive finishes without an exception.
  int status = 2;
  asio::co_spawn(ioc, drive(ioc, plan, acceptor, measured), [&](std::exception_ptr e, int s) {
    status = e ? 2 : s;
    // Lets run return even though the detached writer may still be waiting on its timer.
    ioc.stop();
  });
  ioc.run();
  return status;
}

}  // namespace loadgen
