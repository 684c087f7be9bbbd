#pragma once

#include <string>

#include "base/error.h"
#include "net/url.h"
#include "pelorin/stats.h"
#include "pelorin/worker_pool.h"

// Runs one tunnel session on the calling thread: connects, reads requests and starts a
// worker for each, until reading fails. Always returns the error that ended the session.
// A request for which no worker thread can be had is answered 502 and counted in `errors`.
Error run(const std::string& server, const std::string& token, const std::string& subdomain,
          const net::url& local, tunnelStats& stats, workerPool& workers = requestWorkers());
