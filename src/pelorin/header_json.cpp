#include "pelorin/header_json.h"

#include <cstdint>
#include <memory>
#include <span>

#include "text/json.h"

namespace {

// A usual head's fields are put in order in a buffer on the stack.
constexpr std::size_t onStack = 32;

}  // namespace

void appendHeaderJSON(std::string& out, const net::headFields& fields) {
  const std::size_t n = fields.size();
  std::uint32_t local[onStack];
  std::unique_ptr<std::uint32_t[]> many;
  if (n > onStack) many = std::make_unique_for_overwrite<std::uint32_t[]>(n);
  std::span<std::uint32_t> order(many ? many.get() : local, n);
  fields.inMapOrder(order);
  // Quotes, colon, brackets and commas: at most eight bytes a field around its text.
  out.reserve(out.size() + fields.textSize() + 8 * n + 2);
  out.push_back('{');
  for (std::size_t i = 0; i < n;) {
    const std::string_view name = fields.name(order[i]);
    if (i > 0) out.push_back(',');
    text::json::appendString(out, name);
    out += ":[";
    for (const std::size_t groupStart = i; i < n && fields.name(order[i]) == name; ++i) {
      if (i > groupStart) out.push_back(',');
      text::json::appendString(out, fields.value(order[i]));
    }
    out.push_back(']');
  }
  out.push_back('}');
}
