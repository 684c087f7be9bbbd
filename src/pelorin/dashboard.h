#pragma once

#include "base/error.h"
#include "pelorin/stats.h"

// Runs the full-screen dashboard on the calling thread until the user quits it, a signal ends
// it or the terminal goes away; the terminal is restored when it returns. Fails, before
// drawing anything, when there is no terminal to take over.
Result<void> runDashboard(tunnelStats& stats, bool debug);
