#pragma once

#include <string>

#include "load_plan.h"

// Sends the same requests straight to the app at 127.0.0.1:port over plan.inFlight kept-alive
// HTTP/1.1 connections, with the same steps on standard input and output as runTunnel
// ("connected", "ready", "go", "result {...}", "quit"). Returns the exit status.
namespace loadgen {
int runDirect(const loadPlan& plan, int port);
}  // namespace loadgen
