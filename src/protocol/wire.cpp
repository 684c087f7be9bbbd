#include "protocol/wire.h"

#include <charconv>

#include "text/base64.h"
#include "text/json.h"
#include "text/strings.h"

namespace server {

namespace {

using text::json::valueKind;

void appendMember(std::string& out, std::string_view key, std::string_view value) {
  out += ",\"";
  out += key;
  out += "\":";
  text::json::appendString(out, value);
}

struct responseReader {
  text::json::reader r;
  std::string error;

  bool wrong(std::string_view what) {
    if (error.empty()) error = "response: " + std::string(what);
    r.skipValue();
    return false;
  }

  void readString(std::string& out, std::string_view name) {
    valueKind k;
    if (!r.peekValue(k)) return;
    if (k == valueKind::string) {
      r.readString(out);
    } else if (k == valueKind::null) {
      r.skipValue();
    } else {
      wrong(std::string(name) + " is not a string");
    }
  }

  void readStatus(std::int64_t& out) {
    valueKind k;
    if (!r.peekValue(k)) return;
    if (k == valueKind::null) {
      r.skipValue();
      return;
    }
    if (k != valueKind::number) {
      wrong("status_code is not a number");
      return;
    }
    std::string_view literal;
    if (!r.readNumber(literal)) return;
    auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), out);
    if (ec != std::errc() || ptr != literal.data() + literal.size())
      if (error.empty()) error = "response: status_code is not an integer";
  }

  void readHeader(std::optional<protocol::HeaderMap>& out) {
    valueKind k;
    if (!r.peekValue(k)) return;
    if (k == valueKind::null) {
      out.reset();
      r.skipValue();
      return;
    }
    if (k != valueKind::object) {
      wrong("header is not an object");
      return;
    }
    r.beginObject();
    out.emplace();
    bool first = true;
    std::string name;
    while (r.nextMember(first, &name)) {
      auto& values = (*out)[name];
      if (!r.peekValue(k)) return;
      if (k == valueKind::null) {
        r.skipValue();
        continue;
      }
      if (k != valueKind::array) {
        wrong("header values are not an array");
        continue;
      }
      r.beginArray();
      bool firstValue = true;
      while (r.nextElement(firstValue)) {
        if (!r.peekValue(k)) return;
        if (k != valueKind::string) {
          wrong("header value is not a string");
          continue;
        }
        values.emplace_back();
        r.readString(values.back());
      }
    }
  }
};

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
    protocol::appendHeader(out, *req.header);
  }
  // Base64 needs no JSON escaping: its alphabet holds no character that must be escaped.
  out += ",\"body_b64\":\"";
  text::base64EncodeAppend(out, req.body);
  out += "\"}\n";
  return out;
}

Result<protocol::Response> decodeResponse(std::string_view message) {
  responseReader d{text::json::reader(message), {}};
  auto& r = d.r;
  protocol::Response resp;
  resp.Type.clear();
  valueKind k;
  if (!r.peekValue(k)) return fail(r.error());
  if (k != valueKind::object) return fail("response: not a JSON object");
  r.beginObject();
  bool first = true;
  std::string key;
  while (r.nextMember(first, &key)) {
    auto is = [&](std::string_view name) { return key == name || text::equalFold(key, name); };
    if (is("type")) {
      d.readString(resp.Type, "type");
    } else if (is("id")) {
      d.readString(resp.ID, "id");
    } else if (is("status_code")) {
      d.readStatus(resp.StatusCode);
    } else if (is("header")) {
      d.readHeader(resp.Header);
    } else if (is("body_b64")) {
      d.readString(resp.BodyB64, "body_b64");
    } else if (is("error")) {
      d.readString(resp.Error, "error");
    } else {
      r.skipValue();
    }
  }
  if (!r.ok()) return fail(r.error());
  if (!d.error.empty()) return fail(d.error);
  return resp;
}

}  // namespace server
