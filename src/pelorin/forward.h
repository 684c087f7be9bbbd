#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "net/http/header_map.h"
#include "net/url/url.h"
#include "pelorin/response_writer.h"
#include "pelorin/stats.h"
#include "pelorin/worker_pool.h"
#include "protocol/messages.h"

namespace net {
class clientLoop;
class httpClient;
}  // namespace net

// The HTTP client of one session, shared by all its requests, on the session's loop.
std::shared_ptr<net::httpClient> newSessionClient(std::shared_ptr<net::clientLoop> loop);

// Bodies up to this size are base64-coded on the thread that has them; larger ones are
// handed to a worker, so that the thread that runs the exchanges is not held up.
constexpr std::size_t inlineBodyLimit = std::size_t{64} << 10;

// Forwards one request to the local application and hands exactly one Response to the
// connection; then lowers `open` and records the latency. Returns once the exchange has
// started: the answer is written from the client's loop, where its exchange ran, or from one
// of the workers when its body is large.
void handle(std::shared_ptr<responseWriter> conn, std::shared_ptr<net::httpClient> client,
            const net::url& local, tunnelStats& stats, protocol::Request req,
            workerPool& workers = requestWorkers());

// The base path and the request path joined with one "/"; an empty or "/" base gives the
// request path unchanged.
std::string pathJoin(std::string_view base, std::string_view requestPath);

// The forwarded header set: the message's entries as spelled, with X-Forwarded-Host set to the
// public host and X-Tunnel-Subdomain to its first label (each replacing that exact name), in
// the map's order.
net::headerList forwardedHeaders(protocol::HeaderMap header, const std::string& publicHost);

// The local URL with the request path (path, then "?" and a query) in place of its own path
// and query.
net::url targetURL(const net::url& local, std::string_view requestPath);
