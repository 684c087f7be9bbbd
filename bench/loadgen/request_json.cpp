#include "request_json.h"

#include <charconv>

#include "text/base64.h"
#include "text/json.h"

std::string uploadBody(std::size_t bytes) {
  std::string body(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) body[i] = static_cast<char>('a' + i % 26);
  return body;
}

requestTemplate::requestTemplate(const loadSpec& spec) {
  using text::json::appendString;
  head_ = R"({"type":"request","id":)";
  tail_ = R"(,"method":)";
  appendString(tail_, spec.method);
  tail_ += R"(,"scheme":"https","host":)";
  appendString(tail_, spec.host);
  tail_ += R"(,"path":)";
  appendString(tail_, spec.path);
  tail_ += R"(,"header":{"Accept":["*/*"],)";
  if (spec.uploadBytes > 0) tail_ += R"("Content-Type":["application/octet-stream"],)";
  tail_ += R"("User-Agent":["pelorin-bench"]},"body_b64":")";
  text::base64EncodeAppend(tail_, uploadBody(spec.uploadBytes));
  tail_ += "\"}";
}

std::string requestTemplate::message(std::string_view id) const {
  std::string m;
  m.reserve(head_.size() + id.size() + 2 + tail_.size());
  m += head_;
  text::json::appendString(m, id);
  m += tail_;
  return m;
}

namespace {

// The status code: the JSON reader has no number access, and our client writes the members in
// a fixed order, status_code before any header or body text that could hold the same bytes.
bool findStatus(std::string_view message, std::int64_t& status) {
  constexpr std::string_view key = R"("status_code":)";
  auto at = message.find(key);
  if (at == std::string_view::npos) return false;
  const char* first = message.data() + at + key.size();
  auto [end, ec] = std::from_chars(first, message.data() + message.size(), status);
  return ec == std::errc{};
}

}  // namespace

decodedResponse decodeResponse(std::string_view message) {
  decodedResponse out;
  if (!findStatus(message, out.status)) {
    out.error = "no status_code";
    return out;
  }
  text::json::reader r(message);
  text::json::valueKind kind;
  if (!r.peekValue(kind) || kind != text::json::valueKind::object || !r.beginObject()) {
    out.error = "not an object: " + r.error();
    return out;
  }
  bool first = true;
  std::string key, bodyB64, type;
  while (r.nextMember(first, &key)) {
    if (!r.peekValue(kind)) break;
    const bool isString = kind == text::json::valueKind::string;
    if (key == "id" && isString) {
      r.readString(out.id);
    } else if (key == "type" && isString) {
      r.readString(type);
    } else if (key == "body_b64" && isString) {
      r.readString(bodyB64);
    } else if (key == "error" && isString) {
      r.readString(out.error);
    } else {
      r.skipValue();
    }
  }
  if (!r.ok()) {
    out.error = "bad JSON: " + r.error();
    return out;
  }
  if (type != "response") {
    out.error = "type is not response";
    return out;
  }
  auto body = text::base64Decode(bodyB64);
  if (!body) {
    out.error = "bad base64 body";
    return out;
  }
  out.body = std::move(*body);
  return out;
}
