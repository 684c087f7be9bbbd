#pragma once

// The server's side of the tunnel's messages: it writes Requests and reads Responses.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "protocol/messages.h"

namespace protocol {

// A Request message to be written, its body still raw: it is base64-encoded straight into
// the message text.
struct requestOut {
  std::string_view id, method, scheme, host, path;
  const HeaderMap* header = nullptr;  // null: written as null
  std::string_view body;
};

// The JSON text of one Request message: members in the order type, id, method, scheme, host,
// path, header (names sorted), body_b64; no white space; a line feed at the end.
std::string encodeRequest(const requestOut& r);

// A tunnel client's message read as a Response. When unusable is not empty, the id was read
// but the rest of the message could not be (it says why): the request with that id cannot be
// answered from it, and the other members are to be ignored.
struct responseMessage {
  Response response;
  std::string unusable;
};

// Reads the first JSON value of a tunnel client's message as a Response, by the rules the
// client's Request decoder follows: keys matched exactly, else without case; unknown members
// ignored; null leaves a field empty (a null header stays absent). Once a string id has been
// read, a member of the wrong type, a status_code that is no 64-bit integer or JSON that breaks
// off makes the message unusable. Before that, any of them fails the decoding, and so does a
// message that is no JSON object. A whole object without an id (a message of another kind)
// decodes with an empty ID.
Result<responseMessage> decodeResponse(std::string_view message);
// The same, taking the message over: a body text that is most of it keeps the message's
// memory rather than being copied.
Result<responseMessage> decodeResponse(std::string&& message);
inline Result<responseMessage> decodeResponse(const char* message) {
  return decodeResponse(std::string_view(message));
}

// The id of a Response from the start of its message, when a member before any header or
// body gives it (a client writes it first, after type); nullopt when the start does not
// show it, or not yet.
std::optional<std::string> responseIdFromStart(std::string_view start);

}  // namespace protocol
