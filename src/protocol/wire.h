#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "protocol/messages.h"

namespace server {

// A Request message to be written, its body still raw: it is base64-encoded straight into
// the message text.
struct requestOut {
  std::string_view id, method, scheme, host, path;
  const protocol::HeaderMap* header = nullptr;  // null: written as null
  std::string_view body;
};

// The JSON text of one Request message: members in the order type, id, method, scheme, host,
// path, header (names sorted), body_b64; no white space; a line feed at the end.
std::string encodeRequest(const requestOut& r);

// Reads the first JSON value of a tunnel client's message as a Response: keys matched exactly,
// else without case; unknown members ignored; null leaves a field empty (a null header stays
// absent). A wrong type, a status that is not an integer, or broken JSON is an error.
Result<protocol::Response> decodeResponse(std::string_view message);

}  // namespace server
