#pragma once

#include "server/settings.h"

namespace server {

// Runs pelorin-server with checked settings until SIGTERM or SIGINT has drained it. Returns
// the exit status: 0 after a clean stop, 1 when it cannot start (one line on standard error).
int runServer(const serverSettings& s);

}  // namespace server
