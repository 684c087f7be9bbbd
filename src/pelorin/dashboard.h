#pragma once

#include "pelorin/stats.h"

// Runs the full-screen dashboard on the calling thread until the user quits it or it cannot
// take over the terminal; the terminal is restored when it returns.
void runDashboard(tunnelStats& stats, bool debug);
