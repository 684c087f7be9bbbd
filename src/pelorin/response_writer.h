#pragma once

#include <functional>

#include "protocol/messages.h"

// Where a request hands its answer: the tunnel connection of its session.
// Implementations are shared by every request of a session and outlive it.
class responseWriter {
 public:
  virtual ~responseWriter() = default;
  // Sends one Response as one message. Does not wait: calls written once the message is
  // written or has failed, on whichever thread ends it (perhaps this one, before returning).
  // Takes the Response over, so that its body is freed as soon as it is written.
  // A failure is not reported: the answer is lost, the caller carries on.
  virtual void writeResponse(protocol::Response r, std::function<void()> written) = 0;
};
