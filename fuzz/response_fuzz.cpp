// The server's Response decoder on arbitrary message text: it never misbehaves, an unusable
// answer always says why, and what it reads whole comes back the same when the client's
// encoder writes it again.

#include <string>

#include "chunks.h"
#include "protocol/messages.h"
#include "protocol/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto m = protocol::decodeResponse(in);
  if (!m) {
    fuzz::check(!m.error().text.empty(), "a failure says why");
    return 0;
  }
  if (!m->unusable.empty()) return 0;
  const auto& r = m->response;
  auto again = protocol::decodeResponse(protocol::encodeResponse(r));
  fuzz::check(again && again->unusable.empty(), "a message read whole is written readable");
  const auto& s = again->response;
  fuzz::check(s.Type == r.Type && s.ID == r.ID && s.StatusCode == r.StatusCode &&
                  s.Header == r.Header && s.BodyB64 == r.BodyB64 && s.Error == r.Error,
              "and reads back the same");
  return 0;
}
