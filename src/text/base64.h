#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace text {

// Standard base64 (RFC 4648 alphabet) with "=" padding and no line breaks.
std::string base64Encode(std::string_view bytes);
// Appends the encoding of bytes to out, growing it once.
void base64EncodeAppend(std::string& out, std::string_view bytes);

// Strict decoding: whole groups of four, "=" padding required and only at the very end,
// carriage returns and line feeds skipped anywhere, any other byte outside the alphabet
// refused. Leftover low bits of the last group need not be zero. "" decodes to "".
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace text
