#pragma once

#include <chrono>

namespace net {

// Placeholder until the forwarding client lands: one per session, shared by its workers.
class httpClient {
 public:
  explicit httpClient(std::chrono::milliseconds limit) : limit_(limit) {}
  std::chrono::milliseconds limit() const { return limit_; }

 private:
  std::chrono::milliseconds limit_;
};

}  // namespace net
