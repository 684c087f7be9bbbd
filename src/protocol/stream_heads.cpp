#include "protocol/stream_heads.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "protocol/stream_frames.h"
#include "text/json.h"
#include "text/quote.h"

namespace protocol::stream {

namespace {

using text::json::valueKind;

// HTTP's token characters (RFC 9110 5.6.2).
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  return std::ranges::all_of(s, [](char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// A field value: no control character but tab.
bool isFieldValue(std::string_view s) {
  return std::ranges::none_of(s, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

// A request target: at least one byte, none of them white space or a control character.
bool isTarget(std::string_view s) {
  return !s.empty() && std::ranges::none_of(s, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b <= 0x20 || b == 0x7F;
  });
}

// A name as an error text shows it: quoted, at most 64 bytes of it.
std::string shown(std::string_view name) {
  return name.size() <= 64 ? text::quote(name) : text::quote(name.substr(0, 64)) + "...";
}

void appendInteger(std::string& out, std::int64_t v) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
  out.append(digits, end);
}

// Reads one JSON object strictly, member by member. The first error ends the reading; its
// text begins with what the object is.
class strictObject {
 public:
  strictObject(std::string_view text, std::string_view what) : r_(text), what_(what) {}

  // Opens the object. False when the text does not start with one.
  bool open() {
    valueKind k;
    if (!r_.peekValue(k)) return syntax();
    if (k != valueKind::object) return wrong("not a JSON object");
    first_ = true;
    return r_.beginObject();
  }

  // The next member's key; false after the last member or on an error.
  bool next(std::string& key) {
    if (r_.nextMember(first_, &key)) return true;
    if (!r_.ok()) syntax();
    return false;
  }

  // Marks a member as read; a second one of the same name is an error.
  bool once(unsigned bit, std::string_view key) {
    if (seen_ & (1u << bit)) return wrong("repeated member " + std::string(key));
    seen_ |= 1u << bit;
    return true;
  }
  bool has(unsigned bit) const { return (seen_ & (1u << bit)) != 0; }

  // After the object: only white space may follow.
  bool close() {
    if (!r_.ok()) return syntax();
    valueKind k;
    text::json::reader rest = r_;
    if (rest.peekValue(k) || rest.error() != "unexpected EOF")
      return wrong("text after the object");
    return true;
  }

  bool skip() { return r_.skipValue() || syntax(); }

  bool string(std::string& out, std::string_view key) {
    if (!expect(valueKind::string, key, "a string")) return false;
    return r_.readString(out) || syntax();
  }

  bool integer(std::int64_t& out, std::string_view key) {
    if (!expect(valueKind::number, key, "a number")) return false;
    std::string_view literal;
    if (!r_.readNumber(literal)) return syntax();
    auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), out);
    if (ec != std::errc() || ptr != literal.data() + literal.size())
      return wrong(std::string(key) + " is not an integer");
    return true;
  }

  // An array of at most maxCount strings, each checked by valid.
  template <class Check>
  bool strings(std::vector<std::string>& out, std::string_view key, std::size_t maxCount,
               Check valid) {
    if (!expect(valueKind::array, key, "an array")) return false;
    r_.beginArray();
    bool first = true;
    while (r_.nextElement(first)) {
      if (out.size() == maxCount)
        return wrong(std::string(key) + " has more than " + std::to_string(maxCount) + " entries");
      if (!expect(valueKind::string, key, "an array of strings")) return false;
      out.emplace_back();
      if (!r_.readString(out.back())) return syntax();
      if (!valid(out.back())) return wrong(std::string(key) + " holds an invalid entry");
    }
    return r_.ok() || syntax();
  }

  // A header object: token names, arrays of field values, at most maxHeadFields lines.
  bool header(HeaderMap& out) {
    if (!expect(valueKind::object, "header", "an object")) return false;
    r_.beginObject();
    bool first = true;
    std::string name;
    std::size_t lines = 0;
    while (r_.nextMember(first, &name)) {
      if (!isToken(name)) return wrong("header name " + shown(name) + " is not an HTTP token");
      auto [at, added] = out.try_emplace(name);
      if (!added) return wrong("header name " + shown(name) + " appears twice");
      if (!expectField(valueKind::array, name, "an array")) return false;
      r_.beginArray();
      bool firstValue = true;
      ++lines;  // a name without values is a line too
      while (r_.nextElement(firstValue)) {
        if (!at->second.empty()) ++lines;
        if (lines > maxHeadFields)
          return wrong("header has more than " + std::to_string(maxHeadFields) + " lines");
        if (!expectField(valueKind::string, name, "an array of strings")) return false;
        auto& value = at->second.emplace_back();
        if (!r_.readString(value)) return syntax();
        if (!isFieldValue(value))
          return wrong("header " + shown(name) + " has a value with a control character");
      }
      if (!r_.ok()) return syntax();
      if (lines > maxHeadFields)
        return wrong("header has more than " + std::to_string(maxHeadFields) + " lines");
    }
    return r_.ok() || syntax();
  }

  bool wrong(std::string what) {
    if (error_.empty()) error_ = std::string(what_) + ": " + what;
    return false;
  }
  const std::string& error() const { return error_; }

 private:
  bool expect(valueKind want, std::string_view key, std::string_view name) {
    valueKind k;
    if (!r_.peekValue(k)) return syntax();
    if (k != want) return wrong(std::string(key) + " is not " + std::string(name));
    return true;
  }
  // As expect, for a header field's values: its name is put into words only on an error.
  bool expectField(valueKind want, std::string_view field, std::string_view name) {
    valueKind k;
    if (!r_.peekValue(k)) return syntax();
    if (k != want) return wrong("header " + shown(field) + " is not " + std::string(name));
    return true;
  }
  bool syntax() { return wrong(r_.error()); }

  text::json::reader r_;
  std::string_view what_;
  std::string error_;
  bool first_ = true;
  unsigned seen_ = 0;
};

// The index of key among names, or -1.
template <std::size_t N>
int indexOf(const std::string_view (&names)[N], std::string_view key) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == key) return static_cast<int>(i);
  return -1;
}

template <std::size_t N>
bool requireAll(strictObject& o, const std::string_view (&names)[N], std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    if (!o.has(static_cast<unsigned>(i))) return o.wrong("missing member " + std::string(names[i]));
  return true;
}

// Reads the whole object: each member named in names at most once, handed to member(index,
// key), which reads its value and says whether it was good; other members are skipped. Then
// the object's end, and the first `required` names must all have been there.
template <std::size_t N, class Member>
Result<void> readMembers(strictObject& o, const std::string_view (&names)[N], std::size_t required,
                         Member member) {
  std::string key;
  if (!o.open()) return fail(o.error());
  while (o.next(key)) {
    const int i = indexOf(names, key);
    if (i < 0) {
      if (!o.skip()) break;
      continue;
    }
    if (!o.once(static_cast<unsigned>(i), key) || !member(i, key)) break;
  }
  if (!o.error().empty() || !o.close() || !requireAll(o, names, required)) return fail(o.error());
  return {};
}

bool validExtensionName(const std::string& s) {
  return !s.empty() && s.size() <= maxExtensionName &&
         std::ranges::all_of(s, [](char c) { return c > 0x20 && c < 0x7F; });
}

}  // namespace

std::string encodeHello(const Hello& h) {
  std::string out = R"({"type":"hello","extensions":[)";
  for (std::size_t i = 0; i < h.Extensions.size(); ++i) {
    if (i > 0) out.push_back(',');
    text::json::appendString(out, h.Extensions[i]);
  }
  out += "],\"window\":";
  appendInteger(out, h.Window);
  out += "}\n";
  return out;
}

Result<Hello> decodeHello(std::string_view message) {
  static constexpr std::string_view names[] = {"type", "extensions", "window"};
  strictObject o(message, "hello");
  Hello h;
  auto read = readMembers(o, names, 2, [&](int i, const std::string& key) {
    if (i == 0) {
      std::string type;
      return o.string(type, key) && (type == "hello" || o.wrong("type is not hello"));
    }
    if (i == 1) return o.strings(h.Extensions, key, maxExtensions, validExtensionName);
    std::int64_t window = 0;
    if (!o.integer(window, key)) return false;
    if (window < minWindow || window > maxCredit)
      return o.wrong("window " + std::to_string(window) + " outside " + std::to_string(minWindow) +
                     " to " + std::to_string(maxCredit));
    h.Window = static_cast<std::uint32_t>(window);
    return true;
  });
  if (!read) return std::unexpected(read.error());
  return h;
}

bool names(const Hello& h, std::string_view extension) {
  return std::ranges::find(h.Extensions, extension) != h.Extensions.end();
}

std::string encodeRequestHead(const RequestHead& h) {
  std::string out;
  out.reserve(64 + h.Method.size() + h.Host.size() + h.Path.size());
  out += "{\"method\":";
  text::json::appendString(out, h.Method);
  out += ",\"scheme\":";
  text::json::appendString(out, h.Scheme);
  out += ",\"host\":";
  text::json::appendString(out, h.Host);
  out += ",\"path\":";
  text::json::appendString(out, h.Path);
  out += ",\"header\":";
  appendHeader(out, h.Header);
  out.push_back('}');
  return out;
}

Result<RequestHead> decodeRequestHead(std::string_view text) {
  static constexpr std::string_view names[] = {"method", "scheme", "host", "path", "header"};
  strictObject o(text, "request head");
  RequestHead h;
  auto read = readMembers(o, names, std::size(names), [&](int i, const std::string& key) {
    switch (i) {
      case 0:
        return o.string(h.Method, key) && (isToken(h.Method) || o.wrong("method is not a token"));
      case 1:
        return o.string(h.Scheme, key) && (h.Scheme == "http" || h.Scheme == "https" ||
                                           o.wrong("scheme is not http or https"));
      case 2:
        return o.string(h.Host, key) &&
               (isFieldValue(h.Host) || o.wrong("host holds a control character"));
      case 3:
        return o.string(h.Path, key) &&
               (isTarget(h.Path) || o.wrong("path is empty or holds white space"));
      default:
        return o.header(h.Header);
    }
  });
  if (!read) return std::unexpected(read.error());
  return h;
}

std::string encodeAnswerHead(const AnswerHead& h) {
  std::string out = "{\"status\":";
  appendInteger(out, h.Status);
  out += ",\"header\":";
  appendHeader(out, h.Header);
  out.push_back('}');
  return out;
}

std::string encodeAnswerHead(std::int64_t status, const headerFields& header) {
  std::string out;
  out.reserve(24 + header.jsonSize());
  out = "{\"status\":";
  appendInteger(out, status);
  out += ",\"header\":";
  header.appendJSON(out);
  out.push_back('}');
  return out;
}

Result<AnswerHead> decodeAnswerHead(std::string_view text) {
  static constexpr std::string_view names[] = {"status", "header"};
  strictObject o(text, "answer head");
  AnswerHead h;
  auto read = readMembers(o, names, std::size(names), [&](int i, const std::string& key) {
    if (i == 0)
      return o.integer(h.Status, key) &&
             (h.Status == 101 || (h.Status >= 200 && h.Status <= 999) ||
              o.wrong("status " + std::to_string(h.Status) + " is not 101 or a final status"));
    return o.header(h.Header);
  });
  if (!read) return std::unexpected(read.error());
  return h;
}

}  // namespace protocol::stream
