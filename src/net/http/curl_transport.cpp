#include "net/http/curl_transport.h"

#include "net/http/curl_stream.h"

namespace net {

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

void curlTransport::begin(std::unique_ptr<inFlightRequest> p) {
  p->h = takeHandle();
  if (auto ready = p->hops.prepare(p->h); !ready) {
    if (p->h != nullptr) giveHandle(p->h);
    return settle(*p, std::unexpected(ready.error()));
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
    return settle(*p, p->hops.abandon("out of memory"));
  }
  p->slot = inFlight_.size();
  inFlight_.push_back(p.release());
}

std::shared_ptr<curlStream> curlTransport::beginStream(std::unique_ptr<inFlightRequest> p) {
  auto stream = std::make_shared<curlStream>(*this, *p);
  p->stream = stream;
  p->h = takeHandle();
  auto ready = p->hops.prepare(p->h);
  if (ready && !stream->setOptions(p->h)) {
    ready = std::unexpected(Error{"net/http: the request cannot be built"});
  }
  if (!ready) {
    if (p->h != nullptr) giveHandle(p->h);
    p->h = nullptr;
    end(p.release(), std::unexpected(ready.error()), false);
    return stream;
  }
  if (!launch(*p)) {
    giveHandle(p->h);
    p->h = nullptr;
    auto outcome = p->hops.abandon("out of memory");
    end(p.release(), std::move(outcome), false);
    return stream;
  }
  p->slot = inFlight_.size();
  inFlight_.push_back(p.release());
  return stream;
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
  if (p->stream) return endStream(*p, outcome);
  load_.fetch_sub(1, std::memory_order_relaxed);
  p->done(std::move(outcome));
}

// A streamed exchange's sink has heard its head and pieces: now its end, unless cancelled.
void curlTransport::endStream(inFlightRequest& p, const Result<httpAnswer>& outcome) {
  curlStream& stream = *p.stream;
  stream.request = nullptr;
  if (auto ended = std::move(stream.ended)) ended();
  if (stream.cancelled) return;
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

}  // namespace net
