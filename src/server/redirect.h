#pragma once

#include <string>
#include <string_view>

namespace server {

// What the plain-HTTP listener answers a request: 301 to its HTTPS address, or a refusal.
struct redirectAnswer {
  int status = 400;
  std::string location;  // for 301: "https://HOST[:PORT]PATH?QUERY"
  std::string text;      // for a refusal: why, for the page
};

// The answer for a request with this Host header and target. Only the base domain and names
// under it are sent on, in lower case, with httpsPort unless it is 443; an absolute-form
// target names its own host. A Host that is not a host[:port] is 400, a name elsewhere 404.
redirectAnswer redirectFor(std::string_view host, std::string_view target, std::string_view domain,
                           unsigned httpsPort);

}  // namespace server
