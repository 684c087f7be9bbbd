#include "net/proxy/proxy.h"

#include "text/quote.h"

namespace net {

Result<std::optional<url>> proxyFor(bool tls, std::string_view hostname, std::string_view port,
                                    const envLookup& env) {
  std::string raw = proxyEnv::from(env).proxyFor(tls ? "https" : "http", hostname, port);
  if (raw.empty()) return std::nullopt;
  auto u = parseURL(raw);
  if (!u) return fail("invalid proxy address: " + u.error().text);
  if (u->host.empty()) return fail("invalid proxy address " + text::quote(u->redacted()));
  return std::optional<url>(std::move(*u));
}

}  // namespace net
