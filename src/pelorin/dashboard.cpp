#include "pelorin/dashboard.h"

// Placeholder until the dashboard lands.
void runDashboard(tunnelStats&, bool) {}
