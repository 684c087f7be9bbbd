#pragma once

// For the .cpp files of src/net that drive libcurl; includes curl's header.

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/http/curl_header_list.h"
#include "net/http/http_answer.h"
#include "net/http/http_client.h"
#include "net/http/trust_roots.h"
#include "net/proxy/proxy_env.h"

namespace net {

// What every exchange of one client uses, read once when the client is made.
struct clientSettings {
  std::string userAgent;
  proxyEnv proxies = proxyEnv::fromEnvironment();
  trustRoots roots = trustRoots::fromEnvironment();
  CURLSH* share = nullptr;  // name lookups and TLS sessions; nullptr: none
};

// The hops of one request, from its first to its final answer: redirects followed, header
// lines planned per hop, one time limit for all of them, the failure texts. Each hop is
// carried by the caller, on an easy handle (curl_easy_perform, or a multi handle) or, over
// plain HTTP, on a connection of its own (see plainHTTP), so that every transport and both
// the synchronous and the asynchronous client share every rule.
// The request and the context must outlive the exchange.
class hopPlan {
 public:
  using clock = std::chrono::steady_clock;

  hopPlan(const httpRequest& req, const clientSettings& ctx, clock::time_point deadline);
  hopPlan(const hopPlan&) = delete;
  hopPlan& operator=(const hopPlan&) = delete;

  // Plans the next hop: its header lines, body, proxy and what reads its answer. A failure
  // (the time limit among them) is the exchange's outcome; nothing was sent.
  Result<void> plan();

  // Plans the next hop unless planned, and sets its options on h, a fresh or reset handle
  // (nullptr: none could be made). A failure is the exchange's outcome; nothing was sent.
  Result<void> prepare(CURL* h);

  // The hop prepared on h ended with rc: the exchange's outcome, or nullopt when the next
  // hop is to be planned. h keeps this exchange's error buffer until it is reset.
  std::optional<Result<httpAnswer>> finish(CURL* h, CURLcode rc);
  // The same for a hop that a transport of the caller's carried (see plainHTTP).
  std::optional<Result<httpAnswer>> finish(const transferEnd& end);

  // Whether the planned hop goes to the app itself over plain HTTP/1.1, through no proxy: the
  // caller may then carry it, sending requestHead() and body() and giving what comes back to
  // answer().
  bool plainHTTP() const { return planned_ && current_->scheme == "http" && proxy_.empty(); }
  const url& target() const { return *current_; }
  std::string requestHead() const;
  const std::string* body() const { return body_; }
  bool isHead() const { return method_ == "HEAD"; }
  answerReader& answer() { return *answer_; }
  clock::time_point deadline() const { return deadline_; }

  // How a body fed piece by piece (httpRequest::streamedBody) is framed, once planned.
  enum class framing { none, length, chunked };
  framing bodyFraming() const { return framing_; }
  std::uint64_t streamedLength() const { return streamedLength_; }
  // The request asks the app to switch protocols (it has an Upgrade field).
  bool upgrade() const { return upgrade_; }
  const httpRequest& request() const { return req_; }

  // Whether the hop prepared last may share its connection with other exchanges: over TLS
  // the app may speak HTTP/2 and carry many at once.
  bool mayMultiplex() const { return current_->scheme == "https"; }

  // The outcome when the exchange is given up, for cause, before its answer.
  Result<httpAnswer> abandon(std::string_view cause) const;

 private:
  std::unexpected<Error> failure(std::string_view shownURL, std::string_view cause) const;
  // The time limit passed before the hop could be sent.
  std::unexpected<Error> pastDeadline() const;

  const httpRequest& req_;
  const clientSettings& ctx_;
  const clock::time_point deadline_;

  // The hop's URL: the request's own until a redirect, then redirected_. Not copied, so that
  // an exchange in flight stays small.
  const url* current_;
  std::unique_ptr<url> redirected_;
  std::unique_ptr<url> previous_;  // the URL of the hop before, after a redirect
  std::string method_;
  bool withBody_;
  bool upgrade_;
  framing framing_ = framing::none;
  std::uint64_t streamedLength_ = 0;
  int sent_ = 0;

  // The hop planned or in flight; what its transport reads from while it runs.
  bool planned_ = false;
  std::string requestTarget_;
  std::string proxy_;
  const std::string* body_ = nullptr;
  std::optional<curlHeaderList> headers_;
  std::optional<answerReader> answer_;
  std::unique_ptr<char[]> errorBuffer_;  // libcurl's words, for hops it carries
};

}  // namespace net
