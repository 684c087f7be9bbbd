#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/head_fields.h"
#include "net/header_map.h"
#include "net/url.h"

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

class exchangeThread;
class loopExchanges;
struct pendingExchange;

// An HTTP/1.1 and HTTP/2 client safe for concurrent use: redirects, gzip, proxies from the
// environment and kept-alive connections, all within one time limit per exchange. Fails
// with `Method "URL": cause`, the URL shown without its password.
class httpClient {
 public:
  explicit httpClient(std::chrono::milliseconds limit, std::string userAgent = "pelorin");
  ~httpClient();
  httpClient(const httpClient&) = delete;
  httpClient& operator=(const httpClient&) = delete;

  std::chrono::milliseconds limit() const { return limit_; }

  // Performs the exchange on the calling thread.
  Result<httpAnswer> perform(const httpRequest& req);

  // Starts the exchange and returns at once; it runs with every other one on the client's
  // exchange thread, which calls done with the outcome, once. done runs on that thread and
  // should not block it; it runs on the calling thread only when no exchange thread can be
  // had, with that failure. Exchanges still running when the client is destroyed fail.
  void performAsync(httpRequest req, std::function<void(Result<httpAnswer>)> done);
  // The same, but the exchange runs on loop's thread (handed over when called from another),
  // where done is then called; on the exchange thread once that loop has ended.
  void performAsync(httpRequest req, std::function<void(Result<httpAnswer>)> done,
                    loopExchanges& loop);

 private:
  struct pool;
  // The request is taken over, not moved again: a request is some ten strings.
  std::unique_ptr<pendingExchange> newExchange(httpRequest&& req,
                                               std::function<void(Result<httpAnswer>)> done);
  // Under threadMu_: the exchange thread, started by the first call; nullptr, with why, when
  // it cannot be.
  std::shared_ptr<exchangeThread> exchangeThreadLocked(std::string& why);
  std::chrono::milliseconds limit_;
  std::shared_ptr<pool> pool_;
  std::mutex threadMu_;
  std::shared_ptr<exchangeThread> thread_;  // started by the first performAsync
  // Started by the first crowd without a loop: it shares the opening of the crowd's
  // connections.
  std::shared_ptr<exchangeThread> crowdThread_;
  bool crowdTurn_ = false;
};

}  // namespace net
