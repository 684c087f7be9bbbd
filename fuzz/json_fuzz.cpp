// The JSON pull reader: walking a value step by step and skipping it whole agree on whether
// the text is valid and on the error; strings written by the writer read back as they were.

#include <string>
#include <utility>
#include <vector>

#include "chunks.h"
#include "text/json.h"

namespace {

using text::json::reader;
using text::json::valueKind;

// Reads one value member by member, without recursion. False on error.
bool walk(reader& r) {
  struct level {
    bool object;
    bool first = true;
  };
  std::vector<level> open;
  std::string scratch;
  for (;;) {
    valueKind kind;
    if (!r.peekValue(kind)) return false;
    switch (kind) {
      case valueKind::object:
        if (!r.beginObject()) return false;
        open.push_back({true});
        break;
      case valueKind::array:
        if (!r.beginArray()) return false;
        open.push_back({false});
        break;
      case valueKind::string:
        if (!r.readString(scratch)) return false;
        break;
      default:
        if (!r.skipValue()) return false;
        break;
    }
    // Move to the next value, closing the containers that end here.
    for (;;) {
      if (open.empty()) return true;
      auto& top = open.back();
      bool more = top.object ? r.nextMember(top.first, &scratch) : r.nextElement(top.first);
      if (!r.ok()) return false;
      if (more) break;
      open.pop_back();
    }
  }
}

bool validUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80             ? 1
                    : (c & 0xE0) == 0xC0 ? 2
                    : (c & 0xF0) == 0xE0 ? 3
                    : (c & 0xF8) == 0xF0 ? 4
                                         : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    static constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

std::string writeAndRead(std::string_view s) {
  std::string written;
  text::json::appendString(written, s);
  reader r(written);
  std::string back;
  fuzz::check(r.readString(back), "a written string reads back");
  return back;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  reader stepwise(in);
  bool walked = walk(stepwise);
  reader whole(in);
  bool skipped = whole.skipValue();
  fuzz::check(walked == skipped, "walking and skipping agree on validity");
  fuzz::check(stepwise.error() == whole.error(), "walking and skipping give the same error");

  // The writer's output is valid JSON that reads back as the input, or as its UTF-8
  // repaired form, which then stays as it is.
  auto back = writeAndRead(in);
  fuzz::check(validUTF8(back), "read strings are valid UTF-8");
  if (validUTF8(in)) fuzz::check(back == in, "valid UTF-8 survives the round trip");
  fuzz::check(writeAndRead(back) == back, "a repaired string is stable");
  return 0;
}
