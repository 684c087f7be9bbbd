// Strict base64: decoding arbitrary text never misbehaves, and what decodes re-encodes to a
// text that decodes to the same bytes.

#include <string>

#include "chunks.h"
#include "text/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  // Any bytes survive an encode and decode.
  auto encoded = text::base64Encode(in);
  fuzz::check(encoded.size() == (size + 2) / 3 * 4, "encoded length");
  auto back = text::base64Decode(encoded);
  fuzz::check(back && *back == in, "decode(encode(x)) == x");

  // Appending encodes the same way.
  std::string appended = "prefix";
  text::base64EncodeAppend(appended, in);
  fuzz::check(appended == "prefix" + encoded, "append matches encode");

  // Written over the bytes, with room and without.
  std::string room(in);
  room.reserve(encoded.size());
  fuzz::check(text::base64EncodeInPlace(std::move(room)) == encoded, "in place matches encode");
  fuzz::check(text::base64EncodeInPlace(std::string(in)) == encoded, "no room matches encode");

  // The input read as base64 text.
  auto decoded = text::base64Decode(in);
  fuzz::check(text::base64DecodeInPlace(std::string(in)) == decoded, "in place matches decode");
  if (!decoded) return 0;
  std::size_t letters = 0, pad = 0;
  for (char c : in) {
    if (c == '\r' || c == '\n') continue;
    ++letters;
    pad += c == '=';
  }
  fuzz::check(letters % 4 == 0 && pad <= 2, "only whole, padded groups decode");
  fuzz::check(decoded->size() == letters / 4 * 3 - pad, "decoded length");
  auto again = text::base64Decode(text::base64Encode(*decoded));
  fuzz::check(again && *again == *decoded, "re-encoding keeps the bytes");
  return 0;
}
