#include "request_json.h"

#include <array>
#include <charconv>
#include <optional>

#include "text/base64.h"
#include "text/json.h"

std::string uploadBody(std::size_t bytes) {
  std::string body(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) body[i] = static_cast<char>('a' + i % 26);
  return body;
}

requestTemplate::requestTemplate(const loadPlan& plan) {
  using text::json::appendString;
  head_ = R"({"type":"request","id":)";
  tail_ = R"(,"method":)";
  appendString(tail_, plan.method);
  tail_ += R"(,"scheme":"https","host":)";
  appendString(tail_, plan.host);
  tail_ += R"(,"path":)";
  appendString(tail_, plan.path);
  tail_ += R"(,"header":{"Accept":["*/*"],)";
  if (plan.uploadBytes > 0) tail_ += R"("Content-Type":["application/octet-stream"],)";
  tail_ += R"("User-Agent":["pelorin-bench"]},"body_b64":")";
  text::base64EncodeAppend(tail_, uploadBody(plan.uploadBytes));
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

namespace {

// The body's base64 text straight from the message, without copying it: base64 never needs
// escaping, so the string is the bytes up to the next quote (an escape in it fails decoding,
// and the slow path takes over). ',"' cannot stand inside a JSON string (the quote would be
// escaped), so the key found is the real member. rest is what follows the closing quote.
bool plainBody(std::string_view message, std::string_view& body, std::string_view& rest) {
  constexpr std::string_view key = R"(,"body_b64":")";
  const auto at = message.find(key);
  if (at == std::string_view::npos) return false;
  const auto from = at + key.size();
  const auto end = message.find('"', from);
  if (end == std::string_view::npos) return false;
  body = message.substr(from, end - from);
  rest = message.substr(end + 1);
  return true;
}

// The error member that may follow the body: rest is '}' and a line feed, or ',"error":...}'.
std::string errorAfterBody(std::string_view rest) {
  std::string error;
  if (rest == "}\n" || rest.empty()) return error;
  std::string members(1, '{');
  members.append(rest.substr(1));
  text::json::reader r(members);
  text::json::valueKind kind;
  std::string key;
  bool first = true;
  if (!r.peekValue(kind) || !r.beginObject()) return error;
  while (r.nextMember(first, &key)) {
    if (key == "error")
      r.readString(error);
    else
      r.skipValue();
  }
  return error;
}

// Standard padded base64, four characters at a time through one table: the generator must
// decode much faster than the client encodes, or it would be what the benchmark measures.
std::optional<std::string> fastBase64Decode(std::string_view in) {
  static const auto table = [] {
    std::array<std::uint8_t, 256> t;
    t.fill(0xff);
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i)
      t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    return t;
  }();
  if (in.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < in.size() && in[in.size() - 1 - pad] == '=') ++pad;
  std::string out;
  const std::size_t outSize = in.size() / 4 * 3 - pad;
  bool ok = true;
  out.resize_and_overwrite(outSize, [&](char* p, std::size_t) {
    const auto* s = reinterpret_cast<const unsigned char*>(in.data());
    const std::size_t groups = in.size() / 4;
    std::size_t o = 0;
    for (std::size_t g = 0; g < groups; ++g, s += 4) {
      const bool last = g + 1 == groups;
      const std::uint32_t a = table[s[0]], b = table[s[1]];
      const std::uint32_t c = last && pad == 2 ? 0 : table[s[2]];
      const std::uint32_t d = last && pad >= 1 ? 0 : table[s[3]];
      if ((a | b | c | d) & 0x80) {
        ok = false;
        return std::size_t{0};
      }
      const std::uint32_t v = a << 18 | b << 12 | c << 6 | d;
      const char bytes[3] = {static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                             static_cast<char>(v)};
      const std::size_t n = last ? 3 - pad : 3;
      for (std::size_t i = 0; i < n; ++i) p[o++] = bytes[i];
    }
    return o;
  });
  if (!ok) return std::nullopt;
  return out;
}

// The size of a long base64 text's bytes and three decoded pieces of 64 KiB: the start, the
// middle and the end. False when the text cannot be valid base64.
bool sampleBase64(std::string_view text, bodySample& sample) {
  if (text.size() % 4 != 0 || text.empty()) return false;
  const std::size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  sample.used = true;
  sample.size = text.size() / 4 * 3 - pad;
  constexpr std::size_t window = 64 * 1024 / 3 * 4;  // characters, whole groups
  const std::size_t groups = text.size() / 4;
  for (std::size_t start :
       {std::size_t{0}, groups / 2 * 4, text.size() - std::min(text.size(), window)}) {
    start = start / 4 * 4;
    auto piece = fastBase64Decode(text.substr(start, window));
    if (!piece) return false;
    sample.pieces.emplace_back(start / 4 * 3, std::move(*piece));
  }
  return true;
}

}  // namespace

decodedResponse decodeResponse(std::string_view message, std::size_t sampleAbove) {
  decodedResponse out;
  if (!findStatus(message, out.status)) {
    out.error = "no status_code";
    return out;
  }
  std::string_view plain, rest;
  std::optional<std::string> fastBody;
  if (plainBody(message, plain, rest)) {
    if (plain.size() / 4 * 3 > sampleAbove && sampleBase64(plain, out.sample))
      fastBody.emplace();
    else
      fastBody = fastBase64Decode(plain);
  }
  const bool fast = fastBody.has_value();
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
    if (key == "body_b64" && fast) {
      out.error = errorAfterBody(rest);
      break;
    }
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
  auto body = fast ? std::move(fastBody) : text::base64Decode(bodyB64);
  if (!body) {
    out.error = "bad base64 body";
    return out;
  }
  out.body = std::move(*body);
  return out;
}
