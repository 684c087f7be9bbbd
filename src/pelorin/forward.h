#pragma once

#include <memory>

#include "net/url.h"
#include "pelorin/response_writer.h"
#include "pelorin/stats.h"
#include "protocol/messages.h"

namespace net {
class httpClient;
}

// The HTTP client of one session, shared by all its workers.
std::shared_ptr<net::httpClient> newSessionClient();

// Forwards one request to the local application and hands exactly one Response to the
// connection; then lowers `open` and records the latency. Runs on a worker thread.
void handle(std::shared_ptr<responseWriter> conn, std::shared_ptr<net::httpClient> client,
            const net::url& local, tunnelStats& stats, protocol::Request req);
