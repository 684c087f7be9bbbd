#include "protocol/header_fields.h"

#include <algorithm>
#include <memory>
#include <numeric>
#include <span>

#include "text/json.h"

namespace protocol {

namespace {

// Up to this many fields are put in order by insertion, in place; more by a merge sort.
constexpr std::size_t sortedInPlace = 32;

}  // namespace

headerFields::headerFields(const HeaderMap& m) {
  std::size_t n = 0, text = 0;
  for (const auto& [name, values] : m) {
    n += values.empty() ? 1 : values.size();
    for (const auto& v : values) text += name.size() + v.size();
    if (values.empty()) text += name.size();
  }
  reserve(n, text);
  for (const auto& [name, values] : m) {
    if (values.empty()) append(name, nullptr);
    for (const auto& v : values) {
      const std::string_view value = v;
      append(name, &value);
    }
  }
}

void headerFields::add(std::string_view name, std::string_view value) {
  append(name, &value);
}

void headerFields::reserve(std::size_t n, std::size_t text) {
  fields_.reserve(n);
  text_.reserve(text);
}

void headerFields::append(std::string_view name, const std::string_view* value) {
  field f{};
  f.name = static_cast<std::uint32_t>(text_.size());
  f.nameSize = static_cast<std::uint32_t>(name.size());
  text_.append(name);
  f.value = static_cast<std::uint32_t>(text_.size());
  f.valueSize = noValue;
  if (value) {
    text_.append(*value);
    f.valueSize = static_cast<std::uint32_t>(value->size());
  }
  fields_.push_back(f);
}

bool headerFields::contains(std::string_view name) const {
  return std::ranges::any_of(fields_, [&](const field& f) { return nameOf(f) == name; });
}

std::vector<std::string> headerFields::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_)
    if (f.valueSize != noValue && nameOf(f) == name) out.emplace_back(valueOf(f));
  return out;
}

HeaderMap headerFields::toMap() const {
  HeaderMap m;
  for (const auto& f : fields_) {
    auto it = m.find(nameOf(f));
    if (it == m.end()) it = m.emplace(std::string(nameOf(f)), std::vector<std::string>{}).first;
    if (f.valueSize != noValue) it->second.emplace_back(valueOf(f));
  }
  return m;
}

void headerFields::appendJSON(std::string& out) const {
  // The fields in name order, the order added kept among equal names: what a map gives.
  const std::size_t n = fields_.size();
  std::uint32_t local[sortedInPlace];
  std::unique_ptr<std::uint32_t[]> many;
  if (n > sortedInPlace) many = std::make_unique_for_overwrite<std::uint32_t[]>(n);
  std::span<std::uint32_t> order(many ? many.get() : local, n);
  std::iota(order.begin(), order.end(), std::uint32_t{0});
  // Most names differ in their first byte: compared there before a whole compare is called.
  auto before = [&](std::uint32_t a, std::uint32_t b) {
    const std::string_view x = nameOf(fields_[a]), y = nameOf(fields_[b]);
    if (!x.empty() && !y.empty() && x[0] != y[0]) {
      return static_cast<unsigned char>(x[0]) < static_cast<unsigned char>(y[0]);
    }
    return x < y;
  };
  if (many) {
    std::stable_sort(order.begin(), order.end(), before);
  } else {
    for (std::size_t i = 1; i < n; ++i) {
      for (std::size_t j = i; j > 0 && before(order[j], order[j - 1]); --j) {
        std::swap(order[j], order[j - 1]);
      }
    }
  }
  out.reserve(out.size() + jsonSize());
  out.push_back('{');
  for (std::size_t i = 0; i < n;) {
    const std::string_view name = nameOf(fields_[order[i]]);
    if (i > 0) out.push_back(',');
    text::json::appendString(out, name);
    out += ":[";
    bool firstValue = true;
    for (; i < n && nameOf(fields_[order[i]]) == name; ++i) {
      const field& f = fields_[order[i]];
      if (f.valueSize == noValue) continue;
      if (!firstValue) out.push_back(',');
      firstValue = false;
      text::json::appendString(out, valueOf(f));
    }
    out.push_back(']');
  }
  out.push_back('}');
}

}  // namespace protocol
