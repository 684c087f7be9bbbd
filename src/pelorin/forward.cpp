#include "pelorin/forward.h"

#include "net/http_client.h"

std::shared_ptr<net::httpClient> newSessionClient() {
  return std::make_shared<net::httpClient>(std::chrono::seconds(60));
}

// Placeholder until forwarding lands: the request ends without an answer.
void handle(std::shared_ptr<responseWriter>, std::shared_ptr<net::httpClient>, const net::url&,
            tunnelStats& stats, protocol::Request) {
  auto started = std::chrono::steady_clock::now();
  stats.open.fetch_sub(1);
  stats.recordLatency(std::chrono::steady_clock::now() - started);
}
