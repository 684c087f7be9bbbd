#include "server/stream_http.h"

#include <boost/beast/http/status.hpp>

#include <charconv>

#include "net/http/http_headers.h"
#include "text/strings.h"

namespace server {

namespace {

bool listsUpgrade(std::string_view list) {
  for (auto token : text::listElements({list}))
    if (text::equalFold(token, "upgrade")) return true;
  return false;
}

std::string statusLine(int status, unsigned version) {
  std::string_view reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  if (reason.starts_with('<')) reason = {};  // a code Beast does not know
  return (version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ") + std::to_string(status) + " " +
         std::string(reason) + "\r\n";
}

void addField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

// The Connection field a visitor needs to hear what becomes of its connection.
void addConnection(std::string& out, bool keepAlive, unsigned version) {
  if (!keepAlive)
    addField(out, "Connection", "close");
  else if (version == 10)
    addField(out, "Connection", "keep-alive");
}

}  // namespace

bool asksUpgrade(const publicRequest& r, unsigned version, bool hasBody) {
  if (version != 11 || hasBody) return false;
  bool upgrade = false, connection = false;
  for (const auto& f : r.fields) {
    upgrade |= text::equalFold(f.name, "Upgrade");
    connection |= text::equalFold(f.name, "Connection") && listsUpgrade(f.value);
  }
  return upgrade && connection;
}

protocol::stream::RequestHead streamRequestHead(const publicRequest& r, bool upgrade) {
  auto header = forwardedHeaders(r);
  for (const auto& f : r.fields) {
    if (text::equalFold(f.name, "Content-Length"))
      header[std::string(f.name)].emplace_back(text::trimSpace(f.value));
    else if (upgrade && text::equalFold(f.name, "Upgrade"))
      header[std::string(f.name)].emplace_back(f.value);
  }
  if (upgrade) header["Connection"] = {"Upgrade"};
  const std::string scheme = header.at("X-Forwarded-Proto").front();
  return {.Method = std::string(r.method),
          .Scheme = scheme,
          .Host = std::string(r.host),
          .Path = std::string(r.target),
          .Header = std::move(header)};
}

Result<visitorAnswer> visitorAnswerHead(const protocol::stream::AnswerHead& a,
                                        const answerContext& c) {
  const int status = static_cast<int>(a.Status);
  const bool upgraded = status == 101;
  if (upgraded && !c.upgradeAsked) return fail("a 101 answer to a request not asking for it");
  std::vector<std::string_view> connection;
  for (const auto& [name, values] : a.Header)
    if (text::equalFold(name, "Connection"))
      for (const auto& v : values) connection.push_back(v);

  visitorAnswer out;
  std::optional<std::uint64_t> length;
  bool dated = false;
  std::string fields;
  for (const auto& [name, values] : a.Header) {
    const bool pair = text::equalFold(name, "Upgrade") || text::equalFold(name, "Connection");
    if (isHopByHop(name, connection) && !(upgraded && pair)) continue;
    if (text::equalFold(name, "Content-Length")) {
      for (const auto& v : values) {
        std::uint64_t n = 0;
        const auto t = text::trimSpace(v);
        auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
        if (t.empty() || ec != std::errc() || ptr != t.data() + t.size() ||
            (length && *length != n))
          return fail("a Content-Length that is not one number");
        length = n;
      }
      continue;  // written below, once
    }
    dated |= text::equalFold(name, "Date");
    for (const auto& v : values) addField(fields, name, v);
  }

  const bool noBody = c.headRequest || status == 204 || status == 304;
  if (upgraded) {
    out.framing = bodyFraming::pipe;
  } else if (noBody) {
    out.framing = bodyFraming::none;
    out.keepAlive = c.keepAlive;
  } else if (length) {
    out.framing = bodyFraming::length;
    out.length = *length;
    out.keepAlive = c.keepAlive;
  } else if (c.version == 11) {
    out.framing = bodyFraming::chunked;
    out.keepAlive = c.keepAlive;
    addField(fields, "Transfer-Encoding", "chunked");
  } else {
    out.framing = bodyFraming::close;
  }
  // Kept as sent on HEAD and 304, where it tells the size of what is not sent.
  if (length && status != 204) addField(fields, "Content-Length", std::to_string(*length));
  if (!dated) addField(fields, "Date", c.date);
  if (!upgraded) addConnection(fields, out.keepAlive, c.version);
  out.head = statusLine(status, c.version) + fields + "\r\n";
  return out;
}

std::string visitorPage(const publicAnswer& a, const answerContext& c) {
  std::string out = statusLine(a.status, c.version);
  for (const auto& [name, value] : a.fields) addField(out, name, value);
  addField(out, "Date", c.date);
  addConnection(out, c.keepAlive, c.version);
  out += "\r\n";
  if (!c.headRequest) out += a.body;
  return out;
}

std::string chunkHeader(std::size_t size) {
  char digits[20];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, size, 16);
  return std::string(digits, end) + "\r\n";
}

}  // namespace server
