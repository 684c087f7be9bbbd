// Temporary: replaced by the real codec.
// A plain, character-by-character version of the message JSON, enough for the tunnel
// session's tests until the fast codec lands.
#include "protocol/messages.h"

#include <cstdio>

#include "text/strings.h"

namespace protocol {

namespace {

void appendString(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    auto r = text::decodeRune(s);
    if (!r.valid()) {
      out += "\\ufffd";
      s.remove_prefix(1);
      continue;
    }
    char32_t c = r.rune;
    char buf[8];
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      case 0x2028:
        out += "\\u2028";
        break;
      case 0x2029:
        out += "\\u2029";
        break;
      default:
        if (c < 0x20) {
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          out += buf;
        } else {
          out.append(s.substr(0, r.size));
        }
    }
    s.remove_prefix(r.size);
  }
  out += '"';
}

class parser {
 public:
  explicit parser(std::string_view s) : s_(s) {}

  Result<Request> request() {
    skipSpace();
    if (eof()) return fail("unexpected EOF");
    if (s_.substr(i_).starts_with("null")) return Request{};
    if (s_[i_] != '{')
      return fail("json: cannot unmarshal non-object into Go value of type protocol.Request");
    ++i_;
    Request r;
    std::optional<Error> typeErr;
    skipSpace();
    if (peek() == '}') return r;
    for (;;) {
      skipSpace();
      auto key = string();
      if (!key) return std::unexpected(key.error());
      skipSpace();
      if (eof()) return fail("unexpected EOF");
      if (s_[i_++] != ':') return fail("invalid character after object key");
      skipSpace();
      auto err = member(r, *key);
      if (!err) return std::unexpected(err.error());
      if (!*err && !typeErr) typeErr = Error{"json: cannot unmarshal into field " + *key};
      skipSpace();
      if (eof()) return fail("unexpected EOF");
      char c = s_[i_++];
      if (c == '}') break;
      if (c != ',') return fail("invalid character after object key:value pair");
    }
    if (typeErr) return std::unexpected(*typeErr);
    return r;
  }

 private:
  bool eof() const { return i_ >= s_.size(); }
  char peek() const { return eof() ? '\0' : s_[i_]; }
  void skipSpace() {
    while (!eof() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  Result<std::string> string() {
    if (eof()) return fail("unexpected EOF");
    if (s_[i_] != '"') return fail("invalid character looking for beginning of value");
    ++i_;
    std::string out;
    while (!eof()) {
      char c = s_[i_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (eof()) break;
      char e = s_[i_++];
      switch (e) {
        case 'b':
          out += '\b';
          break;
        case 't':
          out += '\t';
          break;
        case 'n':
          out += '\n';
          break;
        case 'f':
          out += '\f';
          break;
        case 'r':
          out += '\r';
          break;
        case 'u': {
          if (i_ + 4 > s_.size()) return fail("unexpected EOF");
          unsigned cp = std::stoul(std::string(s_.substr(i_, 4)), nullptr, 16);
          i_ += 4;
          if (cp < 0x80) {
            out += static_cast<char>(cp);
          } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
          } else {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
          }
          break;
        }
        default:
          out += e;
      }
    }
    return fail("unexpected EOF");
  }

  // Skips any value; fails only on broken JSON.
  Result<void> skipValue() {
    skipSpace();
    if (eof()) return fail("unexpected EOF");
    char c = s_[i_];
    if (c == '"') {
      auto s = string();
      if (!s) return std::unexpected(s.error());
      return {};
    }
    if (c == '{' || c == '[') {
      char close = c == '{' ? '}' : ']';
      ++i_;
      skipSpace();
      if (peek() == close) {
        ++i_;
        return {};
      }
      for (;;) {
        if (c == '{') {
          skipSpace();
          auto k = string();
          if (!k) return std::unexpected(k.error());
          skipSpace();
          if (eof()) return fail("unexpected EOF");
          if (s_[i_++] != ':') return fail("invalid character after object key");
        }
        auto v = skipValue();
        if (!v) return v;
        skipSpace();
        if (eof()) return fail("unexpected EOF");
        char d = s_[i_++];
        if (d == close) return {};
        if (d != ',') return fail("invalid character after value");
      }
    }
    std::size_t start = i_;
    while (!eof() && std::string_view("{}[],: \t\r\n\"").find(s_[i_]) == std::string_view::npos)
      ++i_;
    if (start == i_) return fail("invalid character looking for beginning of value");
    return {};
  }

  bool literalNull() {
    if (s_.substr(i_).starts_with("null")) {
      i_ += 4;
      return true;
    }
    return false;
  }

  // Reads one member's value into its field. The inner bool is false for a value of the
  // wrong type (reading goes on).
  Result<bool> member(Request& r, const std::string& key) {
    static const std::pair<const char*, std::string Request::*> strings[] = {
        {"type", &Request::Type},       {"id", &Request::ID},     {"method", &Request::Method},
        {"scheme", &Request::Scheme},   {"host", &Request::Host}, {"path", &Request::Path},
        {"body_b64", &Request::BodyB64}};
    std::string Request::*field = nullptr;
    bool header = false;
    for (auto& [name, f] : strings) {
      if (key == name) field = f;
    }
    if (key == "header") header = true;
    if (!field && !header) {
      for (auto& [name, f] : strings) {
        if (!field && text::equalFold(key, name)) field = f;
      }
      if (!field && text::equalFold(key, "header")) header = true;
    }
    if (literalNull()) return true;
    if (field) {
      if (peek() != '"') {
        auto v = skipValue();
        if (!v) return std::unexpected(v.error());
        return false;
      }
      auto s = string();
      if (!s) return std::unexpected(s.error());
      r.*field = std::move(*s);
      return true;
    }
    if (!header) {
      auto v = skipValue();
      if (!v) return std::unexpected(v.error());
      return true;
    }
    if (peek() != '{') {
      auto v = skipValue();
      if (!v) return std::unexpected(v.error());
      return false;
    }
    ++i_;
    bool ok = true;
    skipSpace();
    if (peek() == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      skipSpace();
      auto name = string();
      if (!name) return std::unexpected(name.error());
      skipSpace();
      if (eof()) return fail("unexpected EOF");
      if (s_[i_++] != ':') return fail("invalid character after object key");
      skipSpace();
      if (literalNull()) {
        r.Header[*name];
      } else if (peek() != '[') {
        auto v = skipValue();
        if (!v) return std::unexpected(v.error());
        ok = false;
      } else {
        ++i_;
        auto& values = r.Header[*name];
        skipSpace();
        if (peek() == ']') {
          ++i_;
        } else {
          for (;;) {
            skipSpace();
            if (peek() == '"') {
              auto s = string();
              if (!s) return std::unexpected(s.error());
              values.push_back(std::move(*s));
            } else {
              auto v = skipValue();
              if (!v) return std::unexpected(v.error());
              ok = false;
            }
            skipSpace();
            if (eof()) return fail("unexpected EOF");
            char d = s_[i_++];
            if (d == ']') break;
            if (d != ',') return fail("invalid character after array element");
          }
        }
      }
      skipSpace();
      if (eof()) return fail("unexpected EOF");
      char d = s_[i_++];
      if (d == '}') break;
      if (d != ',') return fail("invalid character after object key:value pair");
    }
    return ok;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

std::string encodeResponse(const Response& r) {
  std::string out = "{\"type\":";
  appendString(out, r.Type);
  out += ",\"id\":";
  appendString(out, r.ID);
  out += ",\"status_code\":" + std::to_string(r.StatusCode) + ",\"header\":";
  if (!r.Header) {
    out += "null";
  } else {
    out += '{';
    bool first = true;
    for (const auto& [name, values] : *r.Header) {
      if (!first) out += ',';
      first = false;
      appendString(out, name);
      out += ":[";
      for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ',';
        appendString(out, values[i]);
      }
      out += ']';
    }
    out += '}';
  }
  out += ",\"body_b64\":";
  appendString(out, r.BodyB64);
  if (!r.Error.empty()) {
    out += ",\"error\":";
    appendString(out, r.Error);
  }
  out += "}\n";
  return out;
}

Result<Request> decodeRequest(std::string_view message) {
  return parser(message).request();
}

}  // namespace protocol
