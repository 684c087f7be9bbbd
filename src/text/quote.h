#pragma once

#include <string>
#include <string_view>

namespace text {

// The text in double quotes, with \" and \\ escaped, \a \b \f \n \r \t \v for those
// controls, \xHH for other controls and for bytes that are not valid UTF-8, and \uHHHH or
// \UHHHHHHHH for other non-printable characters. Printable characters stay as they are.
std::string quote(std::string_view s);

// Whether a character is shown as itself: letters, marks, numbers, punctuation, symbols and
// the ASCII space.
bool isPrint(char32_t r);

}  // namespace text
