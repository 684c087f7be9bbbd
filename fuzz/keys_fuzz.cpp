// The terminal key decoder: the keys do not depend on how the bytes were split into reads.

#include <string>
#include <vector>

#include "chunks.h"
#include "term/keys.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  term::keyDecoder whole;
  std::vector<std::string> wholeKeys;
  whole.feed(in, wholeKeys);
  whole.flush(wholeKeys);

  term::keyDecoder split;
  std::vector<std::string> splitKeys;
  for (auto piece : fuzz::pieces(in)) split.feed(piece, splitKeys);
  split.flush(splitKeys);

  fuzz::check(wholeKeys == splitKeys, "keys do not depend on the read sizes");
  for (auto& key : wholeKeys) fuzz::check(!key.empty(), "no empty key");
  fuzz::check(!whole.waiting() && !split.waiting(), "a flush settles everything");
  return 0;
}
