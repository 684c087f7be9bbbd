#pragma once

#include <memory>
#include <string>
#include <string_view>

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

// The base path and the request path joined with one "/"; an empty or "/" base gives the
// request path unchanged.
std::string pathJoin(std::string_view base, std::string_view requestPath);

// The local URL with the request path (path, then "?" and a query) in place of its own path
// and query.
net::url targetURL(const net::url& local, std::string_view requestPath);
