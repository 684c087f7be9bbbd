#include "protocol/messages.h"

#include <charconv>
#include <optional>
#include <utility>

#include "protocol/member_reader.h"
#include "text/json.h"

namespace protocol {

namespace {

using text::json::valueKind;

// What follows the body's text: the error when there is one, the end of the object.
void appendTail(std::string& out, const Response& resp) {
  if (!resp.Error.empty()) {
    out += ",\"error\":";
    text::json::appendString(out, resp.Error);
  }
  out += "}\n";
}

// The Request's members, in the order of field.
enum class field { type, id, method, scheme, host, path, header, body, none };
constexpr std::string_view requestMembers[] = {"type", "id",   "method", "scheme",
                                               "host", "path", "header", "body_b64"};
static_assert(std::size(requestMembers) == static_cast<std::size_t>(field::none));

field fieldFor(std::string_view key) {
  return static_cast<field>(detail::memberFor(key, requestMembers));
}

// The body member when the message may be taken over: a text that is its own value is
// only located in plain (base64 never needs escapes), any other copied into f. The later of
// two members wins; null leaves the body as it is.
void readBody(detail::memberReader& d, std::string& f, std::optional<std::string_view>& plain) {
  valueKind k;
  if (!d.r.peekValue(k)) return;
  if (k != valueKind::string) {
    d.readString(f, "Request.body_b64");
    return;
  }
  std::optional<std::string_view> found;
  if (d.r.readStringOrPlain(f, found)) plain = found;
}

}  // namespace

void appendHeader(std::string& out, const HeaderMap& h) {
  out.push_back('{');
  bool firstName = true;
  for (const auto& [name, values] : h) {
    if (!firstName) out.push_back(',');
    firstName = false;
    text::json::appendString(out, name);
    out += ":[";
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out.push_back(',');
      text::json::appendString(out, values[i]);
    }
    out.push_back(']');
  }
  out.push_back('}');
}

namespace {

// Everything before the body's text (its opening quote included), or the whole message when
// escapeBody is set: then the body is escaped in.
std::string responseHead(const Response& resp, bool escapeBody) {
  std::string out;
  out.reserve(96 + resp.Type.size() + resp.ID.size() + (escapeBody ? resp.BodyB64.size() : 0) +
              resp.Error.size() + (resp.Header ? resp.Header->jsonSize() : 4));
  out += "{\"type\":";
  text::json::appendString(out, resp.Type);
  out += ",\"id\":";
  text::json::appendString(out, resp.ID);
  out += ",\"status_code\":";
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, resp.StatusCode);
  out.append(digits, end);
  out += ",\"header\":";
  if (resp.Header) {
    resp.Header->appendJSON(out);
  } else {
    out += "null";
  }
  out += ",\"body_b64\":";
  if (!escapeBody) {
    out.push_back('"');
    return out;
  }
  text::json::appendString(out, resp.BodyB64);
  appendTail(out, resp);
  return out;
}

}  // namespace

std::string encodeResponse(const Response& resp) {
  return responseHead(resp, true);
}

std::vector<std::string> encodeResponseParts(Response resp) {
  std::vector<std::string> parts;
  if (!resp.BodyB64.isBase64() && !text::json::isPlain(resp.BodyB64)) {
    parts.push_back(responseHead(resp, true));
    return parts;
  }
  parts.push_back(responseHead(resp, false));
  std::string tail = "\"";
  appendTail(tail, resp);
  parts.push_back(resp.BodyB64.release());
  parts.push_back(std::move(tail));
  return parts;
}

namespace {

// Decodes a Request; with plainBody given, a plain body text is located there instead of
// being copied into BodyB64.
Result<Request> decode(std::string_view message, std::optional<std::string_view>* plainBody) {
  detail::memberReader d{text::json::reader(message), {}};
  auto& r = d.r;
  Request req;
  valueKind k;
  if (!r.peekValue(k)) return fail(r.error());
  if (k != valueKind::object) {
    r.skipValue();  // the whole value, so that a syntax error in it is the one reported
    if (!r.ok()) return fail(r.error());
    if (k == valueKind::null) return req;
    d.wrongType(k, "value", "Request");
    return fail(d.typeError);
  }
  r.beginObject();
  bool first = true;
  std::string key;
  while (r.nextMember(first, &key)) {
    switch (fieldFor(key)) {
      case field::type:
        d.readString(req.Type, "Request.type");
        break;
      case field::id:
        d.readString(req.ID, "Request.id");
        break;
      case field::method:
        d.readString(req.Method, "Request.method");
        break;
      case field::scheme:
        d.readString(req.Scheme, "Request.scheme");
        break;
      case field::host:
        d.readString(req.Host, "Request.host");
        break;
      case field::path:
        d.readString(req.Path, "Request.path");
        break;
      case field::body:
        if (plainBody) {
          readBody(d, req.BodyB64, *plainBody);
        } else {
          d.readString(req.BodyB64, "Request.body_b64");
        }
        break;
      case field::header:
        d.readHeader(req.Header, "Request.header");
        break;
      case field::none:
        r.skipValue();
        break;
    }
  }
  if (!r.ok()) return fail(r.error());
  if (!d.typeError.empty()) return fail(d.typeError);
  return req;
}

}  // namespace

Result<Request> decodeRequest(std::string_view message) {
  return decode(message, nullptr);
}

Result<Request> decodeRequest(std::string&& message) {
  std::optional<std::string_view> plain;
  auto req = decode(message, &plain);
  if (!req || !plain) return req;
  // A body that is most of the message takes the message's memory: its text is moved to the
  // front, where it is decoded in turn, and no second buffer is taken. A small one is copied,
  // so that a short request does not keep the whole message alive.
  const std::size_t at = static_cast<std::size_t>(plain->data() - message.data());
  const std::size_t size = plain->size();
  if (size < message.size() / 2) {
    req->BodyB64.assign(*plain);
    return req;
  }
  message.resize(at + size);
  message.erase(0, at);
  req->BodyB64 = std::move(message);
  return req;
}

}  // namespace protocol
