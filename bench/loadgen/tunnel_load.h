#pragma once

#include "load_plan.h"

// Plays the tunnel server on 127.0.0.1:port (0: any free port, printed as "port N"): accepts
// one client at /connect, says "connected", runs the warm-up, says "ready", waits for "go" on
// standard input, runs the measured phase, says "result {...}", and closes once standard
// input says "quit" or ends. Returns the exit status.
namespace loadgen {
int runTunnel(const loadPlan& plan, int port);
}  // namespace loadgen
