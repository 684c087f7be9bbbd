#include "pelorin/forward.h"

#include <chrono>
#include <utility>

#include "net/http_client.h"
#include "text/base64.h"

namespace {

constexpr auto exchangeLimit = std::chrono::seconds(60);

// The subdomain label of the public host: the text before its first ".".
std::string firstLabel(std::string_view host) {
  return std::string(host.substr(0, host.find('.')));
}

// The forwarded header set: the message's entries as spelled, with the two tunnel entries set.
net::headerList forwardedHeaders(protocol::HeaderMap header, const std::string& publicHost) {
  header["X-Forwarded-Host"] = {publicHost};
  header["X-Tunnel-Subdomain"] = {firstLabel(publicHost)};
  net::headerList list;
  list.reserve(header.size());
  for (auto& [name, values] : header) list.emplace_back(name, std::move(values));
  return list;
}

}  // namespace

std::shared_ptr<net::httpClient> newSessionClient() {
  return std::make_shared<net::httpClient>(exchangeLimit);
}

std::string pathJoin(std::string_view base, std::string_view requestPath) {
  if (base.empty() || base == "/") return std::string(requestPath);
  while (base.ends_with('/')) base.remove_suffix(1);
  while (requestPath.starts_with('/')) requestPath.remove_prefix(1);
  std::string joined;
  joined.reserve(base.size() + 1 + requestPath.size());
  joined.append(base).append("/").append(requestPath);
  return joined;
}

net::url targetURL(const net::url& local, std::string_view requestPath) {
  net::url target = local;
  auto question = requestPath.find('?');
  std::string_view pathPart = requestPath.substr(0, question);
  target.rawQuery.clear();
  if (question != std::string_view::npos) target.rawQuery = requestPath.substr(question + 1);
  target.path = pathJoin(local.path, pathPart);
  // The local URL's own spelling of its path is kept only while the path is unchanged.
  if (target.path != local.path) target.rawPath.clear();
  return target;
}

void handle(std::shared_ptr<responseWriter> conn, std::shared_ptr<net::httpClient> client,
            const net::url& local, tunnelStats& stats, protocol::Request req) {
  const auto started = std::chrono::steady_clock::now();

  protocol::Response resp;
  resp.Type = "response";
  resp.ID = req.ID;
  resp.StatusCode = 502;
  resp.Header = protocol::HeaderMap{};

  // Every path ends here, once: once the answer is written, open falls and latency counts.
  // The worker does not wait for that; whoever ends the write does it.
  auto complete = [&] {
    conn->writeResponse(std::move(resp), [&stats, started] {
      stats.open.fetch_sub(1);
      stats.recordLatency(std::chrono::steady_clock::now() - started);
    });
  };
  auto failWith = [&](std::string text) {
    stats.errors.fetch_add(1);
    resp.Error = std::move(text);
    complete();
  };

  auto body = text::base64DecodeInPlace(std::move(req.BodyB64));
  if (!body) return failWith("bad request body encoding");

  auto out = net::newRequest(req.Method, targetURL(local, req.Path).string(), std::move(*body));
  if (!out) return failWith(std::move(out.error().text));
  out->header = forwardedHeaders(std::move(req.Header), req.Host);
  out->room = text::base64EncodedSize;  // the answer is encoded where it lies

  auto answer = client->perform(*out);
  out->body = std::string();
  if (!answer) return failWith(std::move(answer.error().text));

  resp.StatusCode = answer->status;
  resp.Header = std::move(answer->header);
  resp.BodyB64 = text::base64EncodeInPlace(std::move(answer->body));
  complete();
}
