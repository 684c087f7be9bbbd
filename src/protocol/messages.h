#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "protocol/body_text.h"
#include "protocol/header_fields.h"
#include "protocol/header_map.h"

namespace protocol {

// One public HTTP request, sent by the tunnel server.
struct Request {
  std::string Type;
  std::string ID;
  std::string Method;
  std::string Scheme;
  std::string Host;
  std::string Path;
  HeaderMap Header;  // absent or null in the message: empty
  std::string BodyB64;
};

// The answer to one Request, sent back to the tunnel server.
struct Response {
  std::string Type = "response";
  std::string ID;
  std::int64_t StatusCode = 0;
  std::optional<headerFields> Header;  // nullopt is written as null
  bodyText BodyB64;
  std::string Error;  // left out of the message when empty
};

// The JSON text of one Response message, line feed included.
std::string encodeResponse(const Response& r);
// The same text in consecutive parts: a body that bodyText::encode wrote is moved in as its
// own part rather than copied.
std::vector<std::string> encodeResponseParts(Response r);

// Appends a header map as a JSON object whose members are arrays of strings, names in order.
void appendHeader(std::string& out, const HeaderMap& h);

// Decodes the first JSON value of one message into a Request.
Result<Request> decodeRequest(std::string_view message);
// The same, taking the message over: a large body text is not copied but keeps the message's
// memory.
Result<Request> decodeRequest(std::string&& message);

}  // namespace protocol
