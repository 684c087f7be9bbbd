#pragma once

// For the .cpp files of src/net that drive libcurl; includes curl's header.

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/http/body_sink.h"
#include "net/http/hop_plan.h"

namespace net {

// Kept-alive connections to the app that one multi handle keeps open at most.
inline constexpr std::size_t maxKeptConnections = 64;

class curlTransport;
struct curlFlow;

// One asynchronous exchange with the request it owns.
struct inFlightRequest {
  using doneFn = std::function<void(Result<httpAnswer>)>;

  inFlightRequest(httpRequest&& r, const clientSettings& ctx, hopPlan::clock::time_point deadline,
                  doneFn d)
      : req(std::move(r)), hops(req, ctx, deadline), done(std::move(d)) {}
  httpRequest req;
  hopPlan hops;
  doneFn done;
  // Started with a crowd in flight: it opens a connection of its own and closes it after.
  bool crowded = false;
  // A streamed exchange's sink (done is then not called) and, on libcurl, its flow.
  std::shared_ptr<answerSink> sink;
  std::shared_ptr<curlFlow> flow;
  CURL* h = nullptr;
  std::size_t slot = 0;  // its place among the exchanges in flight
};

// Exchanges in flight together on one libcurl multi handle, sharing its kept-alive
// connections. Whoever owns it drives the multi handle from one thread and calls collect
// after each turn; each exchange's hops run one after another on one easy handle, and its
// done is called on that thread.
class curlTransport {
 public:
  // At most maxConnections kept-alive connections stay open. prepared is called with each
  // hop's handle just before it joins the multi handle (nullptr: nothing to add).
  curlTransport(std::size_t maxConnections, std::function<void(CURL*)> prepared = nullptr);
  ~curlTransport();
  curlTransport(const curlTransport&) = delete;
  curlTransport& operator=(const curlTransport&) = delete;

  // Null when libcurl could not make the multi handle.
  CURLM* handle() const { return multi_; }

  // Counts an exchange its owner has taken on; begin or refuse follows for each.
  void admit() { load_.fetch_add(1, std::memory_order_relaxed); }
  // Exchanges admitted that have not ended; read from any thread.
  std::size_t load() const { return load_.load(std::memory_order_relaxed); }
  // Exchanges whose hop is in the multi handle.
  std::size_t inFlight() const { return inFlight_.size(); }

  // Starts an exchange: an admitted whole-body one at its first hop (nullptr comes back), or
  // a streamed one (p->sink set) with its hop planned, whose flow comes back.
  std::shared_ptr<curlFlow> begin(std::unique_ptr<inFlightRequest> p);
  // Ends a streamed exchange in flight whose head has not come in time.
  void expire(inFlightRequest& p);
  // Ends a streamed exchange in flight at once, its sink told nothing.
  void drop(inFlightRequest& p);
  // Ends an admitted exchange that never started, with cause.
  void refuse(inFlightRequest& p, std::string_view cause);
  // Ends an admitted exchange that is not in the multi handle (it never started, or another
  // transport carried it) with its outcome.
  void settle(inFlightRequest& p, Result<httpAnswer> outcome);
  // Ends every hop that the multi handle reports done: the next hop starts, or the exchange
  // ends and its done is called.
  void collect();
  // Ends every exchange in flight with cause.
  void failAll(std::string_view cause);

 private:
  void hopEnded(CURL* h, CURLcode rc);
  bool launch(inFlightRequest& p);
  // Ends p; inFlight: it is among the exchanges in flight, with its handle.
  void end(inFlightRequest* p, Result<httpAnswer> outcome, bool inFlight = true);
  void endStream(inFlightRequest& p, const Result<httpAnswer>& outcome);
  CURL* takeHandle();
  void giveHandle(CURL* h);

  CURLM* multi_;
  std::size_t maxIdle_;
  std::function<void(CURL*)> prepared_;
  std::atomic<std::size_t> load_{0};
  std::vector<inFlightRequest*> inFlight_;
  std::vector<CURL*> idle_;  // easy handles to reuse
};

// The flow of a streamed exchange on an easy handle: a paused answer pauses the handle's
// receiving (the write callback answers CURL_WRITEFUNC_PAUSE), and a body not fed yet its
// sending (the read callback answers CURL_READFUNC_PAUSE). Runs on the loop's thread.
struct curlFlow final : requestFlow {
  curlFlow(curlTransport& t, inFlightRequest& p) : transport(t), request(&p) {}

  // Sets the handle's callbacks, body and connect time limit, after the hop's own options:
  // libcurl's limit would cover the whole exchange, which after its head has none (the
  // owner watches the time until the head).
  bool setOptions(CURL* h);

  void pause() override { wantPaused = true; }
  void resume() override;
  void feed(std::string piece) override;
  void endBody() override;
  void cancel() override;

  // What the handle is paused in now, for curl_easy_pause.
  int pausedMask() const;

  curlTransport& transport;
  inFlightRequest* request;  // nullptr once the exchange has ended
  std::deque<std::string> body;
  std::size_t offset = 0;  // into body.front(), sent already
  bool bodyEnded = false;
  bool wantPaused = false;  // the sink asked for a pause
  bool recvPaused = false;  // the write callback answered CURL_WRITEFUNC_PAUSE
  bool sendPaused = false;  // the read callback answered CURL_READFUNC_PAUSE
  int inCallback = 0;       // inside one of libcurl's callbacks: the handle cannot leave now
  bool cancelled = false;
  // Called once the exchange has ended: its owner's watch of the time limit goes.
  std::function<void()> ended;
};

}  // namespace net
