/*
 * Turns the text of an HTTP/1.x answer head into a status, a reason and a list of fields, and
 * looks for a token in a comma-separated value. Both walk a view over the caller's text.
 */
#include "net/ws/websocket_answer_head.h"

#include <algorithm>

#include "text/strings.h"

namespace net::websocket {

std::optional<answerHead> parseAnswerHead(std::string_view head) {
  answerHead a;
  auto eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  // "HTTP/1.1 200" is the shortest line that passes, at twelve characters: the size test runs
  // before line[8] is read and keeps both substr calls below in range.
  if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ') return std::nullopt;
  auto code = line.substr(9, 3);
  if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  a.status = std::stoi(std::string(code));
  a.reason = std::string(text::trimSpace(line.substr(12)));
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    line = head.substr(0, eol);
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    a.fields.emplace_back(std::string(line.substr(0, colon)),
                          std::string(text::trimSpace(line.substr(colon + 1))));
  }
  return a;
}

bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    if (text::equalFold(text::trimSpace(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace net::websocket
