/*
 * Stores an answer head as one text buffer plus an array of offsets into it. Adding a field
 * appends its canonical name and then its value; lookups scan the array and return views into the
 * buffer, valid only until the head is next changed.
 */
#include "net/http/head_fields.h"

#include <algorithm>
#include <charconv>

#include "net/http/http_headers.h"

namespace net {

namespace {

// Room for a usual head, so that its buffers are taken once.
constexpr std::size_t usualText = 512;
constexpr std::size_t usualFields = 16;

}  // namespace

void headFields::add(std::string_view name, std::string_view value) {
  if (fields_.empty()) {
    text_.reserve(usualText);
    fields_.reserve(usualFields);
  }
  // Offsets, unlike pointers, survive the buffer's growth. A first field content-length: 5 gets
  // name 0, size 14, value 14, size 1.
  field f{};
  f.name = static_cast<std::uint32_t>(text_.size());
  appendCanonicalHeaderKey(text_, name);
  f.nameSize = static_cast<std::uint32_t>(text_.size() - f.name);
  f.value = static_cast<std::uint32_t>(text_.size());
  text_.append(value);
  f.valueSize = static_cast<std::uint32_t>(value.size());
  fields_.push_back(f);
}

void headFields::clear() {
  text_.clear();
  fields_.clear();
}

std::optional<std::string_view> headFields::first(std::string_view name) const {
  for (const auto& f : fields_)
    if (nameOf(f) == name) return valueOf(f);
  return std::nullopt;
}

void headFields::drop(std::string_view name) {
  // Only the places go; the text stays, so the other offsets hold and textSize does not shrink.
  std::erase_if(fields_, [&](const field& f) { return nameOf(f) == name; });
}

headerMap headFields::toMap() const {
  headerMap m;
  for (const auto& f : fields_) {
    auto it = m.find(nameOf(f));
    if (it == m.end()) it = m.emplace(std::string(nameOf(f)), std::vector<std::string>{}).first;
    it->second.emplace_back(valueOf(f));
  }
  return m;
}

std::optional<std::uint64_t> contentLength(const headFields& h) {
  auto value = h.first("Content-Length");
  if (!value) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  // The whole value must be digits that fit 64 bits: "5 ", "-1" and an empty value all give
  // nullopt.
  if (ec != std::errc{} || end != value->data() + value->size()) return std::nullopt;
  return n;
}

}  // namespace net
