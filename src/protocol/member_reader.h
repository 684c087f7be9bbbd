#pragma once

// Internal to the protocol library: what the Request and the Response decoders share.

#include <span>
#include <string>
#include <string_view>

#include "protocol/messages.h"
#include "text/json.h"

namespace protocol::detail {

// Which of names (lower case) a member key means, matched without regard to case.
// Besides ASCII letters, U+017F (long s) folds to "s" and U+212A (Kelvin sign) to "k", as
// Unicode simple case folding has it. names.size() when none.
std::size_t memberFor(std::string_view key, std::span<const std::string_view> names);

// Decoding state: the reader and the first type error met, kept until the whole value has
// been read so that a later syntax error takes precedence. Members are named in error texts
// as in "Request.header".
struct memberReader {
  text::json::reader r;
  std::string typeError;

  // "json: cannot unmarshal <got> into <where> of type <type>", the first time.
  void wrongType(std::string_view got, std::string_view where, std::string_view type);
  void wrongType(text::json::valueKind got, std::string_view where, std::string_view type) {
    wrongType(text::json::kindName(got), where, type);
  }

  // A string member; null leaves the field as it is. False when the value was of another
  // kind or broken.
  bool readString(std::string& f, std::string_view where);

  // A header object into h: a repeated header member adds to h, a repeated name replaces its
  // values; a null value gives the name no values, a null element an empty one. False when
  // the value itself was null (h is then emptied).
  bool readHeader(HeaderMap& h, std::string_view where);
};

}  // namespace protocol::detail
