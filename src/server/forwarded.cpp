#include "server/forwarded.h"

#include "text/strings.h"

namespace server {

namespace {

// One X-Forwarded-For entry: an address, optionally bracketed or with a port as some proxies
// write them ("[2001:db8::1]:443", "192.0.2.1:51234").
std::optional<ipAddress> entryAddress(std::string_view e) {
  if (e.starts_with('[')) {
    const auto close = e.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return parseIp(e.substr(1, close - 1));
  }
  if (auto a = parseIp(e)) return a;
  const auto colon = e.find(':');
  if (colon != std::string_view::npos && e.find(':', colon + 1) == std::string_view::npos)
    return parseIp(e.substr(0, colon));
  return std::nullopt;
}

std::string schemeFrom(const std::vector<std::string_view>& values, std::string fallback) {
  for (auto v : values) {
    v = text::trimSpace(v);
    if (text::equalFold(v, "https")) return "https";
    if (text::equalFold(v, "http")) return "http";
  }
  return fallback;
}

std::string joined(const std::vector<std::string_view>& entries, std::size_t count,
                   std::string_view last) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out += entries[i];
    out += ", ";
  }
  out += last;
  return out;
}

}  // namespace

requestOrigin originOf(std::string_view peer, const std::vector<std::string_view>& forwardedFor,
                       const std::vector<std::string_view>& forwardedProto,
                       const std::vector<cidrBlock>& trusted, bool overTls) {
  requestOrigin o;
  const std::string own = overTls ? "https" : "http";
  o.visitor = parseIp(peer);
  o.visitorText = o.visitor ? o.visitor->text() : std::string(peer);
  const auto entries = text::listElements(forwardedFor);
  const bool fromProxy = o.visitor && anyContains(trusted, *o.visitor);
  if (!fromProxy) {
    o.forwardedFor = joined(entries, entries.size(), o.visitorText);
    o.scheme =
        !overTls && o.visitor && o.visitor->isLoopback() ? schemeFrom(forwardedProto, own) : own;
    return o;
  }
  o.scheme = schemeFrom(forwardedProto, own);
  // Walk from the right: each trusted hop vouches for the entry before it. An entry that is no
  // address ends the walk at the hop that wrote it.
  std::size_t kept = entries.size();
  while (kept > 0) {
    auto a = entryAddress(entries[kept - 1]);
    if (!a) break;
    o.visitor = *a;
    --kept;
    if (!anyContains(trusted, *a)) break;
  }
  o.visitorText = o.visitor->text();
  o.forwardedFor = joined(entries, kept, o.visitorText);
  return o;
}

}  // namespace server
