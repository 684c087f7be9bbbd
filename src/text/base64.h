#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace text {

// Standard base64 (RFC 4648 alphabet) with "=" padding and no line breaks.
std::string base64Encode(std::string_view bytes);
// Appends the encoding of bytes to out, growing it once.
void base64EncodeAppend(std::string& out, std::string_view bytes);
// The length of the encoding of n bytes.
std::size_t base64EncodedSize(std::size_t n);
// The encoding of bytes, written over them: when their capacity holds the encoding, no
// second buffer is taken, so a large body and its text are never in memory together.
std::string base64EncodeInPlace(std::string bytes);

// Strict decoding: whole groups of four, "=" padding required and only at the very end,
// carriage returns and line feeds skipped anywhere, any other byte outside the alphabet
// refused. Leftover low bits of the last group need not be zero. "" decodes to "".
std::optional<std::string> base64Decode(std::string_view text);
// The same decoding, written over the text (the bytes are never longer than it).
std::optional<std::string> base64DecodeInPlace(std::string text);

}  // namespace text
