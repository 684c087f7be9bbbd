#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// A small JSON facility: an HTML-safe string writer and a pull reader that checks syntax as it
// goes. Large strings are copied in runs, not character by character.
namespace text::json {

// Appends s as a JSON string, quotes included. Escapes '"', '\\', control characters ("\n" and
// friends, else "\u00xx"), '<', '>', '&', U+2028 and U+2029; each byte that is not part of
// valid UTF-8 becomes "\ufffd". Everything else is copied as it is.
void appendString(std::string& out, std::string_view s);
// True when appendString writes s unchanged between its quotes: ASCII without any byte it
// escapes (base64 text, for one).
bool isPlain(std::string_view s);

enum class valueKind { object, array, string, number, boolean, null };

// Kind name as used in type error texts: "object", "array", "string", "number", "bool", "null".
std::string_view kindName(valueKind k);

// Reads one JSON value from the front of a text, step by step. The first error sticks: every
// later call returns false and error() keeps its text. Input that ends inside a value gives
// "unexpected EOF"; a byte that cannot stand where it is gives "invalid character ...".
// Nesting deeper than maxDepth containers is refused, and nothing here recurses.
class reader {
 public:
  static constexpr std::size_t maxDepth = 10000;

  explicit reader(std::string_view text) : in_(text) {}

  // Skips white space and tells which kind of value starts there, consuming nothing else.
  bool peekValue(valueKind& kind);

  // Consume the '{' or '[' that peekValue announced.
  bool beginObject() { return open('{'); }
  bool beginArray() { return open('['); }

  // Moves to the next member of the current object: reads its key into *key (or skips it
  // when key is null) and the ':' after it. Returns false at the closing '}' (consumed) or on
  // error; tell them apart with ok(). first is true before the first call for an object and
  // is cleared here.
  bool nextMember(bool& first, std::string* key);
  // The same for the elements of the current array.
  bool nextElement(bool& first);

  // Reads the string value that starts here into out (replacing its content), unescaped.
  // Invalid UTF-8 bytes and unpaired surrogate escapes become U+FFFD.
  bool readString(std::string& out);

  // Reads the string value that starts here. When its text between the quotes is its own
  // value (no escapes, nothing replaced), only points plain at that text and leaves out
  // alone; else clears plain and unescapes into out as readString does.
  bool readStringOrPlain(std::string& out, std::optional<std::string_view>& plain);

  // Reads the number that starts here and gives its literal text, checked for syntax.
  bool readNumber(std::string_view& literal);

  // Skips the value that starts here, nested containers included, checking its syntax.
  bool skipValue();

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  bool open(char c);
  template <bool keep>
  bool scanString(std::string* out, bool* asWritten = nullptr);
  bool skipLiteral(std::string_view word);
  bool skipNumber();
  bool skipScalar(valueKind kind);
  void skipSpace();

  bool failEOF();
  bool failAt(unsigned char c, std::string_view context);

  std::string_view in_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::string error_;
};

}  // namespace text::json
