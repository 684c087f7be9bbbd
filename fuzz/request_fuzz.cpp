// The Request decoder on arbitrary message text: it never misbehaves, and what it decodes can
// be answered with a Response message that is valid JSON.

#include <string>

#include "chunks.h"
#include "protocol/messages.h"
#include "text/json.h"

// Decodes the input twice, once from a view of the fuzzer's bytes and once from a temporary
// string, and requires the same outcome: equal error texts, or equal ID, Header and BodyB64. A
// decoded request then fills a Response, so that arbitrary decoded text passes through
// encodeResponse and back through a JSON reader.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto request = protocol::decodeRequest(in);
  auto handedOver = protocol::decodeRequest(std::string(in));
  fuzz::check(request.has_value() == handedOver.has_value(), "a handed-over message decodes alike");
  if (!request) {
    fuzz::check(!request.error().text.empty(), "a failure says why");
    fuzz::check(request.error().text == handedOver.error().text, "and fails alike");
    return 0;
  }
  fuzz::check(request->BodyB64 == handedOver->BodyB64 && request->ID == handedOver->ID &&
                  request->Header == handedOver->Header,
              "with the same fields");
  protocol::Response response;
  response.ID = request->ID;
  response.StatusCode = 200;
  response.Header = request->Header;
  response.BodyB64 = request->BodyB64;
  // Error is filled although the status is 200, so that Method and Path pass through the encoder's
  // string handling too.
  response.Error = request->Method + " " + request->Path;
  auto message = protocol::encodeResponse(response);
  fuzz::check(!message.empty() && message.back() == '\n', "a message ends its line");
  text::json::reader r(message);
  fuzz::check(r.skipValue(), "an encoded Response is valid JSON");
  return 0;
}
