#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http/header_map.h"

namespace net {

// The fields of one answer head as they came: names in canonical form, values without the
// blanks around them, in arrival order. Their text lives in one buffer and their places in
// one array, so that a head costs two allocations however many lines it has, instead of a
// map's three per line.
class headFields {
 public:
  // Adds a field; name is put in canonical form.
  void add(std::string_view name, std::string_view value);
  void clear();
  bool empty() const { return fields_.empty(); }

  // The first value of the fields named exactly so.
  std::optional<std::string_view> first(std::string_view name) const;
  // Calls f with each value of the fields named exactly so, in arrival order.
  template <class F>
  void eachValue(std::string_view name, F f) const {
    for (const auto& x : fields_)
      if (nameOf(x) == name) f(valueOf(x));
  }
  // Removes every field named exactly so.
  void drop(std::string_view name);

  // As a map: names in order, the values of a repeated name merged in arrival order.
  headerMap toMap() const;

  // The fields by place, in arrival order.
  std::size_t size() const { return fields_.size(); }
  std::string_view name(std::size_t i) const { return nameOf(fields_[i]); }
  std::string_view value(std::size_t i) const { return valueOf(fields_[i]); }
  // Bytes of every name and value together.
  std::size_t textSize() const { return text_.size(); }

 private:
  struct field {
    std::uint32_t name, nameSize, value, valueSize;
  };
  std::string_view nameOf(const field& f) const { return {text_.data() + f.name, f.nameSize}; }
  std::string_view valueOf(const field& f) const { return {text_.data() + f.value, f.valueSize}; }

  std::string text_;
  std::vector<field> fields_;
};

// The first Content-Length value as a number, when it is one.
std::optional<std::uint64_t> contentLength(const headFields& h);

}  // namespace net
