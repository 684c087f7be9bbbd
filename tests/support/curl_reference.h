#pragma once

// libcurl's own blocking perform, hop by hop under the client's rules (net::hopPlan): what
// the client's transports on its loop are compared with.

#include <chrono>
#include <memory>

#include "base/error.h"
#include "net/http/http_client.h"

namespace testing_support {

class curlReference {
 public:
  explicit curlReference(std::chrono::milliseconds limit);
  ~curlReference();
  curlReference(const curlReference&) = delete;
  curlReference& operator=(const curlReference&) = delete;

  Result<net::httpAnswer> perform(const net::httpRequest& req);

 private:
  struct state;
  std::chrono::milliseconds limit_;
  std::unique_ptr<state> state_;
};

}  // namespace testing_support
