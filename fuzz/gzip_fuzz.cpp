// The gzip reader: the decoded bytes and the verdict do not depend on how the compressed data
// arrives.

#include <string>

#include "chunks.h"
#include "net/http/gzip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  net::gunzipper whole;
  std::string wholeOut;
  bool wholeOK = whole.feed(in, wholeOut);

  net::gunzipper split;
  std::string splitOut;
  bool splitOK = true;
  for (auto piece : fuzz::pieces(in)) {
    if (!split.feed(piece, splitOut)) {
      splitOK = false;
      break;
    }
  }
  fuzz::check(wholeOK == splitOK, "the verdict does not depend on the read sizes");
  fuzz::check(wholeOut == splitOut, "the output does not depend on the read sizes");
  return 0;
}
