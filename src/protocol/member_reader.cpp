#include "protocol/member_reader.h"

namespace protocol::detail {

using text::json::valueKind;

std::size_t memberFor(std::string_view key, std::span<const std::string_view> names) {
  char folded[16];
  std::size_t len = 0;
  for (std::size_t i = 0; i < key.size();) {
    if (len == sizeof folded) return names.size();
    const auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      folded[len++] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      ++i;
    } else if (key.substr(i).starts_with("\u017F")) {
      folded[len++] = 's';
      i += 2;
    } else if (key.substr(i).starts_with("\u212A")) {
      folded[len++] = 'k';
      i += 3;
    } else {
      return names.size();
    }
  }
  const std::string_view f(folded, len);
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == f) return i;
  return names.size();
}

void memberReader::wrongType(std::string_view got, std::string_view where, std::string_view type) {
  if (!typeError.empty()) return;
  typeError = "json: cannot unmarshal ";
  typeError += got;
  typeError += " into ";
  typeError += where;
  typeError += " of type ";
  typeError += type;
}

bool memberReader::readString(std::string& f, std::string_view where) {
  valueKind k;
  if (!r.peekValue(k)) return false;
  if (k == valueKind::string) return r.readString(f);
  r.skipValue();
  if (k == valueKind::null) return r.ok();
  wrongType(k, where, "string");
  return false;
}

bool memberReader::readHeader(HeaderMap& h, std::string_view where) {
  valueKind k;
  if (!r.peekValue(k)) return true;
  if (k == valueKind::null) {
    h.clear();
    r.skipValue();
    return false;
  }
  if (k != valueKind::object) {
    wrongType(k, where, "map[string][]string");
    r.skipValue();
    return true;
  }
  r.beginObject();
  bool first = true;
  std::string name;
  while (r.nextMember(first, &name)) {
    auto& values = h[name];
    values.clear();
    if (!r.peekValue(k)) return true;
    if (k != valueKind::array) {
      if (k != valueKind::null) wrongType(k, where, "[]string");
      r.skipValue();
      continue;
    }
    r.beginArray();
    bool firstValue = true;
    while (r.nextElement(firstValue)) {
      if (!r.peekValue(k)) return true;
      values.emplace_back();
      if (k == valueKind::string) {
        r.readString(values.back());
      } else {
        if (k != valueKind::null) wrongType(k, where, "string");
        r.skipValue();
      }
    }
  }
  return true;
}

}  // namespace protocol::detail
