#pragma once

#include "protocol/messages.h"

// Where a worker hands its answer: the tunnel connection of its session.
// Implementations are shared by every worker of a session and outlive it.
class responseWriter {
 public:
  virtual ~responseWriter() = default;
  // Sends one Response as one message; returns once it is written or has failed. Takes the
  // Response over, so that its body is freed as soon as it is written.
  // A failure is not reported: the answer is lost, the worker carries on.
  virtual void writeResponse(protocol::Response r) = 0;
};
