#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "protocol/messages.h"
#include "server/cidr.h"
#include "server/forwarded.h"

namespace server {

// A public HTTP request as it was read off the socket.
struct publicRequest {
  struct field {
    std::string_view name, value;
  };
  std::string_view method;
  std::string_view target;    // path and query (origin form)
  std::string_view host;      // the host the request is for, with any port
  std::vector<field> fields;  // every header field in order, names as received
  std::string_view body;
  std::string peerAddress;      // the remote IP address as text
  bool peerIsLoopback = false;  // a local TLS terminator or load balancer
  bool overTls = false;         // the visitor reached this server over HTTPS
  // Peers whose X-Forwarded-For and X-Forwarded-Proto are believed; nullptr: none.
  const std::vector<cidrBlock>* trustedProxies = nullptr;
  bool dropAuthorization = false;  // the tunnel's basic auth consumed it
};

// Who sent r (see originOf in forwarded.h).
requestOrigin originOf(const publicRequest& r);

// Whether a field name is hop-by-hop: it concerns only this connection (RFC 9110 7.6.1), so a
// proxy drops it both ways. connectionTokens is every Connection header value.
bool isHopByHop(std::string_view name, const std::vector<std::string_view>& connectionValues);

// The scheme the public client used: "https" over our own TLS unless a trusted proxy says
// otherwise, else X-Forwarded-Proto as a loopback peer (a local TLS terminator) or a trusted
// proxy sent it, else "http".
std::string forwardedProto(const publicRequest& r);

// The header map sent to the tunnel client: hop-by-hop fields, Host, Content-Length and Expect
// (dealt with here) dropped, and Authorization when the tunnel consumed it; X-Forwarded-For
// ending in the visitor's address (see originOf) and X-Forwarded-Proto set, each under its
// canonical name, replacing other spellings.
protocol::HeaderMap forwardedHeaders(const publicRequest& r);

// The Request message for r with the given id.
std::string requestMessage(const publicRequest& r, std::string_view id);

// What goes back to the public client for one Response.
struct publicAnswer {
  int status = 502;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  std::vector<std::string> notes;  // what was dropped or replaced, for the server log
};

// Builds the answer from a tunnel client's Response to a request with the given method:
// hop-by-hop fields and fields that are not valid HTTP dropped, Content-Length recomputed
// (kept as sent for HEAD and 304), the body decoded. A Response carrying an error becomes a
// 502 page showing it. Fails when the status is not a final HTTP status (200 to 599) or the
// body is not valid base64.
Result<publicAnswer> answerFor(protocol::Response&& r, std::string_view method);

// The page of an answer the server gives itself ("404 Not Found\n\n" and the text).
publicAnswer serverAnswer(int status, std::string_view text);

}  // namespace server
