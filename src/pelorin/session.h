#pragma once

#include <string>

#include "base/error.h"
#include "net/url/url.h"
#include "pelorin/stats.h"
#include "pelorin/worker_pool.h"

// Runs one tunnel session: connects, then starts each request as it is read (on the session's
// loop, where the connection and the exchanges run too; large bodies are coded on workers)
// until reading fails. A server whose first hello offers stream/1 is answered, and from then
// on each stream it opens is an exchange streamed both ways (stream_side.h). Blocks the
// calling thread until then and always returns the error that ended the session. A request
// with a large body for which no worker thread can be had is answered 502 and counted in
// `errors`.
Error run(const std::string& server, const std::string& token, const std::string& subdomain,
          const net::url& local, tunnelStats& stats, workerPool& workers = requestWorkers());
