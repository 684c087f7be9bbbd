// What a server sends after the client's upgrade request: an HTTP answer head, then frames.
// The head parser never misbehaves, and a parsed head written out again parses the same; the
// bytes after the head go to the frame reader as the connection hands them over.

#include <cstdio>
#include <string>

#include "chunks.h"
#include "net/ws/websocket_answer_head.h"
#include "net/ws/websocket_frame.h"

namespace {

namespace ws = net::websocket;

// The connection gives up on a head longer than this.
constexpr std::size_t maxAnswerHead = 64 * 1024;

std::string write(const ws::answerHead& a) {
  char status[4];
  std::snprintf(status, sizeof status, "%03d", a.status);  // "029" stays three digits
  std::string s = std::string("HTTP/1.1 ") + status;
  if (!a.reason.empty()) s += " " + a.reason;
  s += "\r\n";
  for (auto& [name, value] : a.fields) s += name + ": " + value + "\r\n";
  return s + "\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto end = in.find("\r\n\r\n");
  if (end == std::string_view::npos || end + 4 > maxAnswerHead) return 0;
  auto head = in.substr(0, end + 4);

  auto answer = ws::parseAnswerHead(head);
  if (!answer) return 0;
  fuzz::check(answer->status >= 0 && answer->status <= 999, "a three-digit status");
  bool upgrade = false, connection = false;
  for (auto& [name, value] : answer->fields) {
    fuzz::check(name.find(':') == std::string::npos, "a field name holds no colon");
    upgrade = upgrade || ws::hasToken(value, "websocket");
    connection = connection || ws::hasToken(value, "Upgrade");
  }
  auto again = ws::parseAnswerHead(write(*answer));
  fuzz::check(again && again->status == answer->status && again->reason == answer->reason &&
                  again->fields == answer->fields,
              "a parsed head written out parses the same");

  // Only a switch to the WebSocket protocol goes on to frames.
  if (answer->status != 101 || !upgrade || !connection) return 0;
  ws::frameReader frames;
  frames.feed(in.substr(head.size()));
  while (auto e = frames.next()) {
    if (!std::holds_alternative<ws::dataMessage>(*e) && !std::holds_alternative<ws::pingFrame>(*e))
      break;
  }
  return 0;
}
