/*
 * Repeats libcurl's blocking call on one easy handle until the plan's finish yields an outcome.
 * Each round resets the handle, lets the plan configure it and performs the transfer.
 */
#include "support/curl_reference.h"

#include "net/http/curl_global.h"
#include "net/http/hop_plan.h"

namespace testing_support {

struct curlReference::state {
  net::clientSettings context;
  CURL* handle = nullptr;  // kept between exchanges, with its connections and names
};

curlReference::curlReference(std::chrono::milliseconds limit)
    : limit_(limit), state_(std::make_unique<state>()) {
  net::curlGlobalInit();
  state_->context.userAgent = "pelorin";
}

curlReference::~curlReference() {
  if (state_->handle != nullptr) curl_easy_cleanup(state_->handle);
}

Result<net::httpAnswer> curlReference::perform(const net::httpRequest& req) {
  // The deadline is fixed once, so limit_ covers all hops together.
  net::hopPlan ex(req, state_->context, net::hopPlan::clock::now() + limit_);
  for (;;) {
    CURL*& h = state_->handle;
    if (h == nullptr) {
      h = curl_easy_init();
    } else {
      // Clears the previous hop's options but keeps open connections and the DNS cache.
      curl_easy_reset(h);
    }
    if (auto ready = ex.prepare(h); !ready) return std::unexpected(ready.error());
    auto outcome = ex.finish(h, curl_easy_perform(h));
    // The error buffer lives in the exchange.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    if (outcome) return std::move(*outcome);
  }
}

}  // namespace testing_support
