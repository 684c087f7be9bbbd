#include "net/http/curl_transport.h"

#include <algorithm>
#include <chrono>

#include "net/http/curl_options.h"

namespace net {

namespace {

using clock = std::chrono::steady_clock;

// Counts a callback of libcurl's while it runs: the sink may cancel from inside it.
struct inside {
  explicit inside(curlFlow& s) : s(s) { ++s.inCallback; }
  ~inside() { --s.inCallback; }
  inside(const inside&) = delete;
  inside& operator=(const inside&) = delete;
  curlFlow& s;
};

std::size_t onHead(char* data, std::size_t size, std::size_t count, void* user) {
  auto& s = *static_cast<curlFlow*>(user);
  if (s.cancelled || s.request == nullptr) return 0;
  inside in(s);
  const bool ok = s.request->hops.answer().headerLine({data, size * count});
  return ok && !s.cancelled ? size * count : 0;
}

std::size_t onPiece(char* data, std::size_t size, std::size_t count, void* user) {
  auto& s = *static_cast<curlFlow*>(user);
  if (s.cancelled || s.request == nullptr) return 0;
  // libcurl keeps the bytes of a paused call and gives them again on the resume.
  if (s.wantPaused) {
    s.recvPaused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  inside in(s);
  const bool ok = s.request->hops.answer().bodyPiece({data, size * count});
  return ok && !s.cancelled ? size * count : 0;
}

std::size_t onRead(char* out, std::size_t size, std::size_t count, void* user) {
  auto& s = *static_cast<curlFlow*>(user);
  if (s.cancelled || s.request == nullptr) return CURL_READFUNC_ABORT;
  if (s.body.empty()) {
    if (s.bodyEnded) return 0;
    s.sendPaused = true;
    return CURL_READFUNC_PAUSE;
  }
  std::size_t n = 0;
  const std::size_t room = size * count;
  while (n < room && !s.body.empty()) {
    const std::string& front = s.body.front();
    const std::size_t k = std::min(room - n, front.size() - s.offset);
    std::copy_n(front.data() + s.offset, k, out + n);
    n += k;
    s.offset += k;
    if (s.offset == front.size()) {
      s.body.pop_front();
      s.offset = 0;
    }
  }
  inside in(s);
  auto sink = s.request->sink;
  sink->bodyTaken(n);
  return s.cancelled ? CURL_READFUNC_ABORT : n;
}

}  // namespace

curlTransport::curlTransport(std::size_t maxConnections, std::function<void(CURL*)> prepared)
    : multi_(curl_multi_init()), maxIdle_(maxConnections), prepared_(std::move(prepared)) {
  // The multi's cache holds every kept-alive connection to the app; by default its size
  // follows the number of exchanges in flight, and a burst's extra connections would close.
  if (multi_ != nullptr) {
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(maxConnections));
  }
}

curlTransport::~curlTransport() {
  for (CURL* h : idle_) curl_easy_cleanup(h);
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

std::shared_ptr<curlFlow> curlTransport::begin(std::unique_ptr<inFlightRequest> p) {
  std::shared_ptr<curlFlow> flow;
  if (p->sink) {
    flow = std::make_shared<curlFlow>(*this, *p);
    p->flow = flow;
  }
  p->h = takeHandle();
  auto ready = p->hops.prepare(p->h);
  if (ready && flow && !flow->setOptions(p->h)) {
    ready = std::unexpected(Error{"net/http: the request cannot be built"});
  }
  if (!ready) {
    if (p->h != nullptr) giveHandle(p->h);
    p->h = nullptr;
    end(p.release(), std::unexpected(ready.error()), false);
    return flow;
  }
  if (p->crowded && !p->hops.mayMultiplex()) {
    // In a crowd no idle connection is to be had, and curl's search of every busy one for
    // it, and again on each end for an idle one to close, would cost more than the new
    // connection itself.
    curl_easy_setopt(p->h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(p->h, CURLOPT_FORBID_REUSE, 1L);
  }
  if (!launch(*p)) {
    giveHandle(p->h);
    p->h = nullptr;
    auto outcome = p->hops.abandon("out of memory");
    end(p.release(), std::move(outcome), false);
    return flow;
  }
  p->slot = inFlight_.size();
  inFlight_.push_back(p.release());
  return flow;
}

void curlTransport::expire(inFlightRequest& p) {
  curl_multi_remove_handle(multi_, p.h);
  end(&p,
      p.hops.abandon("context deadline exceeded (Client.Timeout exceeded while awaiting headers)"));
}

void curlTransport::drop(inFlightRequest& p) {
  curl_multi_remove_handle(multi_, p.h);
  end(&p, p.hops.abandon("cancelled"));
}

void curlTransport::refuse(inFlightRequest& p, std::string_view cause) {
  settle(p, p.hops.abandon(cause));
}

void curlTransport::settle(inFlightRequest& p, Result<httpAnswer> outcome) {
  p.req.body = std::string();  // an upload is freed before the answer is passed on
  load_.fetch_sub(1, std::memory_order_relaxed);
  p.done(std::move(outcome));
}

bool curlTransport::launch(inFlightRequest& p) {
  if (prepared_) prepared_(p.h);
  return curl_easy_setopt(p.h, CURLOPT_PRIVATE, &p) == CURLE_OK &&
         curl_multi_add_handle(multi_, p.h) == CURLM_OK;
}

void curlTransport::collect() {
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
    if (m->msg == CURLMSG_DONE) hopEnded(m->easy_handle, m->data.result);
  }
}

void curlTransport::hopEnded(CURL* h, CURLcode rc) {
  char* user = nullptr;
  curl_easy_getinfo(h, CURLINFO_PRIVATE, &user);
  auto* p = reinterpret_cast<inFlightRequest*>(user);
  curl_multi_remove_handle(multi_, h);
  auto outcome = p->hops.finish(h, rc);
  if (!outcome) {
    // A redirect: the next hop goes on the same handle (the connections are the multi's).
    curl_easy_reset(h);
    if (auto ready = p->hops.prepare(h); !ready) {
      outcome = std::unexpected(ready.error());
    } else if (!launch(*p)) {
      outcome = p->hops.abandon("out of memory");
    } else {
      return;
    }
  }
  end(p, std::move(*outcome));
}

void curlTransport::end(inFlightRequest* p, Result<httpAnswer> outcome, bool inFlight) {
  std::unique_ptr<inFlightRequest> owned(p);
  if (inFlight) {
    inFlight_[p->slot] = inFlight_.back();
    inFlight_[p->slot]->slot = p->slot;
    inFlight_.pop_back();
    giveHandle(p->h);
    p->h = nullptr;
  }
  p->req.body = std::string();  // an upload is freed before the answer is passed on
  if (p->flow) return endStream(*p, outcome);
  load_.fetch_sub(1, std::memory_order_relaxed);
  p->done(std::move(outcome));
}

// A streamed exchange's sink has heard its head and pieces: now its end, unless cancelled.
void curlTransport::endStream(inFlightRequest& p, const Result<httpAnswer>& outcome) {
  curlFlow& flow = *p.flow;
  flow.request = nullptr;
  if (auto ended = std::move(flow.ended)) ended();
  if (flow.cancelled) return;
  auto sink = std::move(p.sink);
  if (outcome) {
    sink->end();
  } else {
    sink->failed(outcome.error());
  }
}

void curlTransport::failAll(std::string_view cause) {
  while (!inFlight_.empty()) {
    inFlightRequest* p = inFlight_.back();
    curl_multi_remove_handle(multi_, p->h);
    end(p, p->hops.abandon(cause));
  }
}

CURL* curlTransport::takeHandle() {
  if (idle_.empty()) return curl_easy_init();
  CURL* h = idle_.back();
  idle_.pop_back();
  return h;
}

void curlTransport::giveHandle(CURL* h) {
  // Reset now: the handle forgets the exchange's error buffer and callbacks.
  curl_easy_reset(h);
  if (idle_.size() < maxIdle_) {
    idle_.push_back(h);
  } else {
    curl_easy_cleanup(h);
  }
}

bool curlFlow::setOptions(CURL* h) {
  hopPlan& hops = request->hops;
  hops.answer().streamTo(request->sink.get(), false,
                         "the app switched protocols (101), which this client carries only over "
                         "plain HTTP to the app itself, not over TLS or through a proxy");
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(hops.deadline() - clock::now());
  curlOptions o(h);
  o.set(CURLOPT_TIMEOUT_MS, 0L)
      .set(CURLOPT_CONNECTTIMEOUT_MS, std::max<long>(1, static_cast<long>(left.count())))
      .set(CURLOPT_HEADERFUNCTION, &onHead)
      .set(CURLOPT_HEADERDATA, this)
      .set(CURLOPT_WRITEFUNCTION, &onPiece)
      .set(CURLOPT_WRITEDATA, this);
  if (hops.request().streamedBody && hops.bodyFraming() != hopPlan::framing::none) {
    const bool sized = hops.bodyFraming() == hopPlan::framing::length;
    o.set(CURLOPT_POST, 1L)
        .set(CURLOPT_READFUNCTION, &onRead)
        .set(CURLOPT_READDATA, this)
        .set(CURLOPT_POSTFIELDSIZE_LARGE,
             sized ? static_cast<curl_off_t>(hops.streamedLength()) : curl_off_t{-1});
  }
  return o.ok();
}

int curlFlow::pausedMask() const {
  return (recvPaused ? CURLPAUSE_RECV : 0) | (sendPaused ? CURLPAUSE_SEND : 0);
}

void curlFlow::resume() {
  wantPaused = false;
  if (request == nullptr || !recvPaused) return;
  recvPaused = false;
  curl_easy_pause(request->h, pausedMask());
}

void curlFlow::feed(std::string piece) {
  if (request == nullptr || bodyEnded || piece.empty()) return;
  body.push_back(std::move(piece));
  if (!sendPaused) return;
  sendPaused = false;
  curl_easy_pause(request->h, pausedMask());
}

void curlFlow::endBody() {
  if (request == nullptr || bodyEnded) return;
  bodyEnded = true;
  if (!sendPaused) return;
  sendPaused = false;
  curl_easy_pause(request->h, pausedMask());
}

void curlFlow::cancel() {
  if (request == nullptr || cancelled) return;
  cancelled = true;
  // Inside a callback the handle cannot leave the multi handle: the callback's answer stops
  // the transfer instead, and its end tells the sink nothing.
  if (inCallback == 0) transport.drop(*request);
}

}  // namespace net
