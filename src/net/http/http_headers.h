#pragma once

#include <string>
#include <string_view>

namespace net {

// Whether s is a non-empty HTTP token (a valid method or header name).
bool isToken(std::string_view s);

// Whether v may be sent as a header value: no control character but tab.
bool validHeaderValue(std::string_view v);

// The name in canonical form ("content-type" gives "Content-Type"): each dash-separated word
// with a capital first letter and the rest lower case. Names that are not tokens stay as given.
std::string canonicalHeaderKey(std::string_view name);
// The same, appended to out.
void appendCanonicalHeaderKey(std::string& out, std::string_view name);

// s without leading and trailing spaces and tabs.
std::string_view trimOWS(std::string_view s);

}  // namespace net
