#include "net/http/head_fields.h"

#include <algorithm>
#include <numeric>
#include <span>

#include "net/http/http_headers.h"

namespace net {

namespace {

// Room for a usual head, so that its buffers are taken once.
constexpr std::size_t usualText = 512;
constexpr std::size_t usualFields = 16;
// Up to this many fields are put in order by insertion; more by a merge sort.
constexpr std::size_t sortedInPlace = 32;

}  // namespace

void headFields::add(std::string_view name, std::string_view value) {
  if (fields_.empty()) {
    text_.reserve(usualText);
    fields_.reserve(usualFields);
  }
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

void headFields::inMapOrder(std::span<std::uint32_t> order) const {
  std::iota(order.begin(), order.end(), std::uint32_t{0});
  // Most names differ in their first byte: compared there before a whole compare is called.
  auto before = [&](std::uint32_t a, std::uint32_t b) {
    const std::string_view x = nameOf(fields_[a]), y = nameOf(fields_[b]);
    if (!x.empty() && !y.empty() && x[0] != y[0]) {
      return static_cast<unsigned char>(x[0]) < static_cast<unsigned char>(y[0]);
    }
    return x < y;
  };
  const std::size_t n = order.size();
  if (n > sortedInPlace) {
    std::stable_sort(order.begin(), order.end(), before);
    return;
  }
  for (std::size_t i = 1; i < n; ++i) {
    for (std::size_t j = i; j > 0 && before(order[j], order[j - 1]); --j) {
      std::swap(order[j], order[j - 1]);
    }
  }
}

}  // namespace net
