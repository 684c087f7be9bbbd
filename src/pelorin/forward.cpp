#include "pelorin/forward.h"

#include <chrono>
#include <utility>

#include "net/http/http_client.h"
#include "text/base64.h"

namespace {

constexpr auto exchangeLimit = std::chrono::seconds(60);

// The subdomain label of the public host: the text before its first ".".
std::string firstLabel(std::string_view host) {
  return std::string(host.substr(0, host.find('.')));
}

}  // namespace

// The tunnel entries are merged in at their places rather than put into the map first: two
// names too long for a string's own buffer, and two nodes, fewer.
net::headerList forwardedHeaders(protocol::HeaderMap header, const std::string& publicHost) {
  const std::pair<std::string_view, std::string> tunnel[] = {
      {"X-Forwarded-Host", publicHost}, {"X-Tunnel-Subdomain", firstLabel(publicHost)}};
  const std::size_t count = std::size(tunnel);
  net::headerList list;
  list.reserve(header.size() + count);
  std::size_t next = 0;
  auto addTunnel = [&] {
    list.emplace_back(std::string(tunnel[next].first),
                      std::vector<std::string>{tunnel[next].second});
    ++next;
  };
  for (auto& [name, values] : header) {
    while (next < count && tunnel[next].first < name) addTunnel();
    if (next < count && tunnel[next].first == name) {
      addTunnel();  // in place of the message's entry
      continue;
    }
    list.emplace_back(name, std::move(values));
  }
  while (next < count) addTunnel();
  return list;
}

std::shared_ptr<net::httpClient> newSessionClient(std::shared_ptr<net::clientLoop> loop) {
  return std::make_shared<net::httpClient>(std::move(loop), exchangeLimit);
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

namespace {

// One request's answer on its way back: written once, after which open falls and the
// latency counts. Whoever ends the write does that; nobody waits for it.
struct answering {
  std::shared_ptr<responseWriter> conn;
  tunnelStats& stats;
  std::chrono::steady_clock::time_point started;
  protocol::Response resp;

  void complete() {
    conn->writeResponse(std::move(resp), [&stats = stats, started = started] {
      stats.open.fetch_sub(1);
      stats.recordLatency(std::chrono::steady_clock::now() - started);
    });
  }
  void failWith(std::string text) {
    stats.errors.fetch_add(1);
    resp.Error = std::move(text);
    complete();
  }
  void pass(net::httpAnswer answer) {
    resp.StatusCode = answer.status;
    // The answer's fields are copied as they came, without a map between.
    auto& header = resp.Header.emplace();
    header.reserve(answer.fields.size(), answer.fields.textSize());
    for (std::size_t i = 0; i < answer.fields.size(); ++i)
      header.add(answer.fields.name(i), answer.fields.value(i));
    resp.BodyB64 = protocol::bodyText::encode(std::move(answer.body));
    complete();
  }
};

}  // namespace

void handle(std::shared_ptr<responseWriter> conn, std::shared_ptr<net::httpClient> client,
            const net::url& local, tunnelStats& stats, protocol::Request req, workerPool& workers) {
  answering a{std::move(conn), stats, std::chrono::steady_clock::now(), {}};
  a.resp.Type = "response";
  a.resp.ID = req.ID;
  a.resp.StatusCode = 502;
  a.resp.Header = protocol::HeaderMap{};

  auto body = text::base64DecodeInPlace(std::move(req.BodyB64));
  if (!body) return a.failWith("bad request body encoding");

  auto out = net::newRequest(req.Method, targetURL(local, req.Path), std::move(*body));
  if (!out) return a.failWith(std::move(out.error().text));
  out->header = forwardedHeaders(std::move(req.Header), req.Host);
  out->room = text::base64EncodedSize;  // the answer is encoded where it lies
  out->headerAsFields = true;

  // Runs on the thread of the exchange, which drives every other exchange there too: a large
  // body is encoded and written on a worker, or inline when none can be had. The exchange
  // keeps its client alive (the caller need not).
  auto& exchanges = *client;
  auto done = [a = std::move(a), client = std::move(client),
               &workers](Result<net::httpAnswer> answer) mutable {
    if (!answer) return a.failWith(std::move(answer.error().text));
    if (answer->body.size() <= inlineBodyLimit) return a.pass(std::move(*answer));
    auto later =
        std::make_shared<std::pair<answering, net::httpAnswer>>(std::move(a), std::move(*answer));
    auto started = workers.start([later] { later->first.pass(std::move(later->second)); });
    if (!started) later->first.pass(std::move(later->second));
  };
  exchanges.performAsync(std::move(*out), std::move(done));
}
