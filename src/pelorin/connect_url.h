#pragma once

#include <string>
#include <string_view>

// The URL a session connects to: the server setting without its trailing slashes, then
// "/connect?token=" and "&subdomain=" with both values escaped as query components.
std::string connectURL(std::string_view server, std::string_view token, std::string_view subdomain);

// The part of a URL that may be shown: everything before its "?", so the token never is.
std::string beforeQuery(std::string_view url);
