// The WebSocket frame reader fed raw bytes from a server: it yields the same events however the
// bytes arrive, and nothing after a close frame or a violation.

#include <string>
#include <variant>
#include <vector>

#include "chunks.h"
#include "net/ws/websocket_frame.h"

namespace {

namespace ws = net::websocket;

std::string describe(const ws::readEvent& e) {
  if (auto* m = std::get_if<ws::dataMessage>(&e))
    return "data " + std::to_string(m->op) + " " + m->payload;
  if (auto* p = std::get_if<ws::pingFrame>(&e)) return "ping " + p->payload;
  if (auto* c = std::get_if<ws::closeFrame>(&e)) {
    fuzz::check(!c->code || ws::validReceivedCloseCode(*c->code), "close codes are valid ones");
    return "close " + (c->code ? std::to_string(*c->code) : "-") + " " + c->reason;
  }
  auto& v = std::get<ws::violation>(e);
  fuzz::check(!v.reasons.empty(), "a violation says why");
  return "violation " + v.reasons;
}

// Takes every event now available; true once the reader has ended.
bool drain(ws::frameReader& r, std::vector<std::string>& events) {
  while (auto e = r.next()) {
    events.push_back(describe(*e));
    if (std::holds_alternative<ws::closeFrame>(*e) || std::holds_alternative<ws::violation>(*e)) {
      fuzz::check(!r.next().has_value(), "nothing after a close or a violation");
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  ws::frameReader whole;
  std::vector<std::string> wholeEvents;
  whole.feed(in);
  drain(whole, wholeEvents);

  ws::frameReader split;
  std::vector<std::string> splitEvents;
  bool ended = false;
  for (auto piece : fuzz::pieces(in)) {
    split.feed(piece);
    if (drain(split, splitEvents)) {
      ended = true;
      break;
    }
  }
  if (ended) {
    // Bytes after the end change nothing.
    split.feed(in);
    fuzz::check(!split.next().has_value(), "an ended reader stays silent");
  }
  fuzz::check(wholeEvents == splitEvents, "events do not depend on the read sizes");
  return 0;
}
