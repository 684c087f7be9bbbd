#pragma once

#include "protocol/messages.h"

// Where a worker hands its answer: the tunnel connection of its session.
// Implementations are shared by every worker of a session and outlive it.
class responseWriter {
 public:
  virtual ~responseWriter() = default;
  // Sends one Response as one message; returns once it is written or has failed.
  // A failure is not reported: the answer is lost, the worker carries on.
  virtual void writeResponse(const protocol::Response& r) = 0;
};
