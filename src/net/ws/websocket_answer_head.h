#pragma once

// The head of an HTTP/1.x answer as the WebSocket dialer reads it: the upgrade answer and a
// proxy's answer to CONNECT. Plain text in, no I/O.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace net::websocket {

struct answerHead {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> fields;  // as received, values trimmed
};

// Parses a head ending in an empty line; nullopt when the status line or a field is malformed.
std::optional<answerHead> parseAnswerHead(std::string_view head);

// True when a comma-separated header value holds token, compared without letter case.
bool hasToken(std::string_view value, std::string_view token);

}  // namespace net::websocket
