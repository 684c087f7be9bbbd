#include "server/translate.h"

#include "net/http/http_headers.h"
#include "protocol/wire.h"
#include "text/base64.h"
#include "text/strings.h"

namespace server {

namespace {

// The returned views point at the text behind r's fields, so they must not outlive it.
std::vector<std::string_view> connectionValues(const publicRequest& r) {
  std::vector<std::string_view> out;
  for (const auto& f : r.fields)
    if (text::equalFold(f.name, "Connection")) out.push_back(f.value);
  return out;
}

// Compares one comma-separated item per pass, ignoring case and surrounding blanks: for
// "keep-alive, X-Hop" the second pass compares "X-Hop". Without a further comma the list becomes
// empty and the loop ends.
bool listsToken(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    auto comma = list.find(',');
    if (text::equalFold(net::trimOWS(list.substr(0, comma)), name)) return true;
    list = comma == std::string_view::npos ? "" : list.substr(comma + 1);
  }
  return false;
}

const char* reasonFor(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Error";
  }
}

}  // namespace

bool isHopByHop(std::string_view name, const std::vector<std::string_view>& connection) {
  static constexpr std::string_view fixed[] = {"Connection", "Keep-Alive",        "TE",
                                               "Trailer",    "Transfer-Encoding", "Upgrade"};
  for (auto h : fixed)
    if (text::equalFold(name, h)) return true;
  if (name.size() >= 6 && text::equalFold(name.substr(0, 6), "Proxy-")) return true;
  for (auto list : connection)
    if (listsToken(list, name)) return true;
  return false;
}

requestOrigin originOf(const publicRequest& r) {
  static const std::vector<cidrBlock> none;
  std::vector<std::string_view> forwardedFor, forwardedProto;
  for (const auto& f : r.fields) {
    if (text::equalFold(f.name, "X-Forwarded-For")) forwardedFor.push_back(f.value);
    if (text::equalFold(f.name, "X-Forwarded-Proto")) forwardedProto.push_back(f.value);
  }
  return server::originOf(r.peerAddress, forwardedFor, forwardedProto,
                          r.trustedProxies ? *r.trustedProxies : none, r.overTls);
}

std::string forwardedProto(const publicRequest& r) {
  return originOf(r).scheme;
}

protocol::HeaderMap forwardedHeaders(const publicRequest& r) {
  const auto connection = connectionValues(r);
  protocol::HeaderMap out;
  for (const auto& f : r.fields) {
    if (isHopByHop(f.name, connection)) continue;
    if (text::equalFold(f.name, "Host") || text::equalFold(f.name, "Content-Length") ||
        text::equalFold(f.name, "Expect") || text::equalFold(f.name, "X-Forwarded-Proto") ||
        text::equalFold(f.name, "X-Forwarded-For"))
      continue;
    if (r.dropAuthorization && text::equalFold(f.name, "Authorization")) continue;
    out[std::string(f.name)].emplace_back(f.value);
  }
  auto origin = originOf(r);
  out["X-Forwarded-For"] = {std::move(origin.forwardedFor)};
  out["X-Forwarded-Proto"] = {std::move(origin.scheme)};
  return out;
}

std::string requestMessage(const publicRequest& r, std::string_view id) {
  const auto header = forwardedHeaders(r);
  const auto& scheme = header.at("X-Forwarded-Proto").front();
  return protocol::encodeRequest({.id = id,
                                  .method = r.method,
                                  .scheme = scheme,
                                  .host = r.host,
                                  .path = r.target,
                                  .header = &header,
                                  .body = r.body});
}

publicAnswer serverAnswer(int status, std::string_view text) {
  publicAnswer a;
  a.status = status;
  a.body = std::to_string(status) + " " + reasonFor(status) + "\n\n" + std::string(text) + "\n";
  a.fields = {{"Content-Type", "text/plain; charset=utf-8"},
              {"Content-Length", std::to_string(a.body.size())},
              {"X-Content-Type-Options", "nosniff"}};
  return a;
}

Result<publicAnswer> answerFor(protocol::Response&& r, std::string_view method) {
  if (!r.Error.empty()) {
    auto a = serverAnswer(502, "The tunnel client could not complete the request: " + r.Error);
    return a;
  }
  if (r.StatusCode < 200 || r.StatusCode > 599)
    return fail("status " + std::to_string(r.StatusCode) + " is not a final HTTP status");
  // Over its own text: a large answer is never in memory twice.
  auto body = text::base64DecodeInPlace(r.BodyB64.release());
  if (!body) return fail("body_b64 is not valid base64");

  publicAnswer a;
  a.status = static_cast<int>(r.StatusCode);
  const bool head = method == "HEAD";
  const bool noBody = a.status == 204 || a.status == 304 || head;
  const bool keepLength = head || a.status == 304;
  if (!noBody) a.body = std::move(*body);

  auto header = r.Header ? r.Header->toMap() : protocol::HeaderMap{};
  std::vector<std::string_view> connection;
  for (const auto& [name, values] : header)
    if (text::equalFold(name, "Connection"))
      for (const auto& v : values) connection.push_back(v);
  for (auto& [name, values] : header) {
    if (isHopByHop(name, connection)) continue;
    if (!net::isToken(name)) {
      a.notes.push_back("dropped a header with an invalid name");
      continue;
    }
    const bool length = text::equalFold(name, "Content-Length");
    if (length && !keepLength) continue;
    for (auto& v : values) {
      if (!net::validHeaderValue(v)) {
        a.notes.push_back("dropped an invalid value of " + name);
        continue;
      }
      a.fields.emplace_back(name, std::move(v));
    }
  }
  if (!keepLength && a.status != 204)
    a.fields.emplace_back("Content-Length", std::to_string(a.body.size()));
  return a;
}

}  // namespace server
