#include "protocol/wire.h"

#include <charconv>

#include "protocol/member_reader.h"
#include "text/base64.h"
#include "text/json.h"

namespace protocol {

namespace {

using text::json::valueKind;

void appendMember(std::string& out, std::string_view key, std::string_view value) {
  out += ",\"";
  out += key;
  out += "\":";
  text::json::appendString(out, value);
}

// The Response's members, in the order of field.
enum class field { type, id, status, header, body, error, none };
constexpr std::string_view responseMembers[] = {"type",   "id",       "status_code",
                                                "header", "body_b64", "error"};
static_assert(std::size(responseMembers) == static_cast<std::size_t>(field::none));

void readStatus(detail::memberReader& d, std::int64_t& out) {
  constexpr std::string_view where = "Response.status_code";
  valueKind k;
  if (!d.r.peekValue(k)) return;
  if (k != valueKind::number) {
    d.r.skipValue();
    if (k != valueKind::null) d.wrongType(k, where, "int64");
    return;
  }
  std::string_view literal;
  if (!d.r.readNumber(literal)) return;
  std::int64_t n = 0;
  auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), n);
  if (ec != std::errc() || ptr != literal.data() + literal.size()) {
    d.wrongType("number " + std::string(literal.substr(0, 40)), where, "int64");
    return;
  }
  out = n;
}

}  // namespace

std::string encodeRequest(const requestOut& req) {
  std::string out;
  std::size_t headerBytes = 2;
  if (req.header)
    for (const auto& [name, values] : *req.header) {
      headerBytes += name.size() + 8;
      for (const auto& v : values) headerBytes += v.size() + 3;
    }
  out.reserve(128 + req.id.size() + req.method.size() + req.scheme.size() + req.host.size() +
              req.path.size() + headerBytes + (req.body.size() + 2) / 3 * 4);
  out += "{\"type\":\"request\"";
  appendMember(out, "id", req.id);
  appendMember(out, "method", req.method);
  appendMember(out, "scheme", req.scheme);
  appendMember(out, "host", req.host);
  appendMember(out, "path", req.path);
  out += ",\"header\":";
  if (!req.header) {
    out += "null";
  } else {
    appendHeader(out, *req.header);
  }
  // Base64 needs no JSON escaping: its alphabet holds no character that must be escaped.
  out += ",\"body_b64\":\"";
  text::base64EncodeAppend(out, req.body);
  out += "\"}\n";
  return out;
}

namespace {

// With plainBody given, a body text that is its own value is only located there.
Result<responseMessage> decode(std::string_view message,
                               std::optional<std::string_view>* plainBody) {
  detail::memberReader d{text::json::reader(message), {}};
  auto& r = d.r;
  responseMessage m;
  Response& resp = m.response;
  resp.Type.clear();
  bool idRead = false;
  std::optional<HeaderMap> header;  // as a map while reading: a repeated name replaces values
  std::string body;
  valueKind k;
  if (!r.peekValue(k)) return fail(r.error());
  if (k != valueKind::object) return fail("not a JSON object");
  r.beginObject();
  bool first = true;
  std::string key;
  while (r.nextMember(first, &key)) {
    switch (static_cast<field>(detail::memberFor(key, responseMembers))) {
      case field::type:
        d.readString(resp.Type, "Response.type");
        break;
      case field::id: {
        valueKind idKind;
        const bool isString = r.peekValue(idKind) && idKind == valueKind::string;
        if (d.readString(resp.ID, "Response.id") && isString) idRead = true;
        break;
      }
      case field::status:
        readStatus(d, resp.StatusCode);
        break;
      case field::header:
        if (!header) header.emplace();
        if (!d.readHeader(*header, "Response.header")) header.reset();
        break;
      case field::body: {
        valueKind bodyKind;
        if (plainBody && r.peekValue(bodyKind) && bodyKind == valueKind::string) {
          std::optional<std::string_view> found;
          if (r.readStringOrPlain(body, found)) *plainBody = found;
        } else {
          if (plainBody) plainBody->reset();  // the later member wins
          d.readString(body, "Response.body_b64");
        }
        break;
      }
      case field::error:
        d.readString(resp.Error, "Response.error");
        break;
      case field::none:
        r.skipValue();
        break;
    }
  }
  if (!idRead) {
    // Nothing to answer: broken, or a message of another kind that names no request.
    if (!r.ok()) return fail(r.error());
    if (!d.typeError.empty()) return fail(d.typeError);
    return m;
  }
  if (header) resp.Header.emplace(*header);
  resp.BodyB64 = std::move(body);
  if (!r.ok()) {
    m.unusable = r.error();
  } else if (!d.typeError.empty()) {
    m.unusable = std::move(d.typeError);
  }
  return m;
}

}  // namespace

Result<responseMessage> decodeResponse(std::string_view message) {
  return decode(message, nullptr);
}

Result<responseMessage> decodeResponse(std::string&& message) {
  std::optional<std::string_view> plain;
  auto m = decode(message, &plain);
  if (!m || !plain || !m->unusable.empty()) return m;
  // As for a Request: a body that is most of the message is moved to its front and keeps
  // its memory; a small one is copied, so that a short answer lets the message go.
  const std::size_t at = static_cast<std::size_t>(plain->data() - message.data());
  const std::size_t size = plain->size();
  if (size < message.size() / 2) {
    m->response.BodyB64 = std::string(*plain);
    return m;
  }
  message.resize(at + size);
  message.erase(0, at);
  m->response.BodyB64 = std::move(message);
  return m;
}

std::optional<std::string> responseIdFromStart(std::string_view start) {
  text::json::reader r(start);
  valueKind k;
  if (!r.peekValue(k) || k != valueKind::object) return std::nullopt;
  r.beginObject();
  bool first = true;
  std::string key, value;
  while (r.nextMember(first, &key)) {
    const auto f = static_cast<field>(detail::memberFor(key, responseMembers));
    if (f == field::header || f == field::body) return std::nullopt;
    if (!r.peekValue(k)) return std::nullopt;
    if (f == field::id) {
      if (k != valueKind::string || !r.readString(value)) return std::nullopt;
      return value;
    }
    if (!r.skipValue()) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace protocol
