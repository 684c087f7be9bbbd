#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "net/http/body_sink.h"
#include "net/http/head_fields.h"
#include "net/http/header_map.h"
#include "net/url/url.h"

namespace net {

// The memory to reserve for an answer body announced at n bytes.
using answerRoom = std::size_t (*)(std::size_t n);

struct httpRequest {
  std::string method;  // sent exactly as given
  url target;          // the URL as the request line and Host take it
  headerList header;   // Host, Content-Length, Transfer-Encoding and Trailer are not written
  std::string body;    // sent with its length; empty means no body
  // Set when the caller will grow the answer body where it lies (nullptr: n bytes for n).
  answerRoom room = nullptr;
  // The answer's header comes as its fields (httpAnswer::fields), not as a map: for a caller
  // that only writes it out again.
  bool headerAsFields = false;
  // For a streamed exchange (httpClient::start): the body comes through requestFlow::feed,
  // framed by a Content-Length in header when there is one, else chunked.
  bool streamedBody = false;
  // HTTP passed on as it came: no redirect followed, no Accept-Encoding added and nothing
  // decoded, an Upgrade request sent with its Upgrade and Connection fields.
  bool transparent = false;
};

// Builds a request from a method ("" means GET), a URL text and a body. Fails with
// `net/http: invalid method "M"` or the URL parser's text; nothing is sent.
Result<httpRequest> newRequest(std::string_view method, std::string_view urlText, std::string body);
// The same as newRequest(method, target.string(), body), without the text where it would come
// back as target (reparseURL).
Result<httpRequest> newRequest(std::string_view method, url target, std::string body);

struct httpAnswer {
  int status = 0;
  headerMap header;   // never holds Transfer-Encoding; empty when fields holds the header
  std::string body;   // what was read before the end, the time limit or a failure
  headFields fields;  // the header instead, when the request asked for it (headerAsFields)
};

class clientLoop;
class loopClient;
struct inFlightRequest;

// An HTTP/1.1 and HTTP/2 client safe for concurrent use: redirects, gzip, proxies from the
// environment and kept-alive connections, all within one time limit per exchange. Fails
// with `Method "URL": cause`, the URL shown without its password.
// Its exchanges run on a client loop it does not own, beside whatever else runs there: over
// plain HTTP to an address on connections of its own, anything else through libcurl. In a
// crowd, every other exchange runs on a second loop of the client's own (see http_client.cpp).
class httpClient {
 public:
  using doneFn = std::function<void(Result<httpAnswer>)>;

  httpClient(std::shared_ptr<clientLoop> loop, std::chrono::milliseconds limit,
             std::string userAgent = "pelorin");
  // Exchanges still in flight fail ("the HTTP client was closed before the answer came").
  ~httpClient();
  httpClient(const httpClient&) = delete;
  httpClient& operator=(const httpClient&) = delete;

  std::chrono::milliseconds limit() const { return limit_; }

  // Starts the exchange, from any thread, and returns at once: on the loop's own thread it
  // begins there and then, from any other it is handed over. done is called once with the
  // outcome, on the thread of the loop that carried it; on the calling thread only when the
  // loop has ended, with the failure above.
  void performAsync(httpRequest req, doneFn done);

  // Starts a streamed exchange, on the thread of the client's loop (not the crowd's): the
  // answer goes to sink piece by piece, the request body through the returned flow. The
  // time limit covers the time until the answer's head; after it the exchange lasts until
  // its ends. A streamed exchange follows no redirect (its body could not be sent again);
  // an exchange that cannot start (called on another thread, a request that cannot be
  // planned, the loop ended) fails its sink before this returns, with a flow that does
  // nothing. An upgrade (101) is carried over plain HTTP to an address only; through
  // libcurl (TLS, a proxy, a name to look up) it fails with a text that says so.
  std::shared_ptr<requestFlow> start(httpRequest req, std::shared_ptr<answerSink> sink);

  // Exchanges in flight on the loop (not the crowd's), streamed ones aside; read from any
  // thread.
  std::size_t loopLoad() const;

 private:
  struct context;
  struct carrier;
  // The request is taken over, not moved again: a request is some ten strings.
  std::unique_ptr<inFlightRequest> newExchange(httpRequest&& req, doneFn done);
  // The crowd's loop, started by the first crowd; nullptr when it cannot be. Under mu_.
  carrier* crowdLocked() REQUIRES(mu_);

  std::chrono::milliseconds limit_;
  std::shared_ptr<context> context_;
  std::unique_ptr<carrier> main_;
  base::mutex mu_;
  std::unique_ptr<carrier> crowd_ GUARDED_BY(mu_);
  bool crowdTurn_ GUARDED_BY(mu_) = false;
};

}  // namespace net
