#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/header_map.h"

namespace protocol {

// A Response's header: names to their values in order, the same as a HeaderMap, but kept as
// one text and one array of fields in the order they were added, so that an answer's head
// costs two allocations however many lines it has instead of a map's three a line. Written
// into a message byte for byte as its map would be.
class headerFields {
 public:
  headerFields() = default;
  // A map is the other way to write a header down.
  headerFields(const HeaderMap& m);  // NOLINT(google-explicit-constructor)

  // Adds one value of name; a name added again gets one more value, after those it has.
  void add(std::string_view name, std::string_view value);
  // Room for n fields with text bytes of names and values in all.
  void reserve(std::size_t n, std::size_t text);

  bool empty() const { return fields_.empty(); }
  bool contains(std::string_view name) const;
  // The values of name in order; none when it is absent.
  std::vector<std::string> values(std::string_view name) const;
  HeaderMap toMap() const;

  // The JSON object whose members are arrays of strings, names in byte order: what encoding
  // toMap() gives.
  void appendJSON(std::string& out) const;
  // At least the size appendJSON writes when no text needs escaping.
  std::size_t jsonSize() const { return text_.size() + 8 * fields_.size() + 2; }

  friend bool operator==(const headerFields& a, const headerFields& b) {
    return a.toMap() == b.toMap();
  }

 private:
  // A name without values (from a map's empty list) has no value: valueSize is noValue.
  static constexpr std::uint32_t noValue = UINT32_MAX;
  struct field {
    std::uint32_t name, nameSize, value, valueSize;
  };
  void append(std::string_view name, const std::string_view* value);
  std::string_view nameOf(const field& f) const { return {text_.data() + f.name, f.nameSize}; }
  std::string_view valueOf(const field& f) const { return {text_.data() + f.value, f.valueSize}; }

  std::string text_;
  std::vector<field> fields_;
};

}  // namespace protocol
