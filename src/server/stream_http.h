#pragma once

// The HTTP on the visitor's side of a stream (docs/protocol.md 4.8): the request head built
// from the visitor's request, and the visitor's answer head built from the client's, with how
// its body is framed. No I/O.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "protocol/stream_heads.h"
#include "server/translate.h"

namespace server {

// Whether the request asks to upgrade: HTTP/1.1, an Upgrade field, a Connection field listing
// "upgrade", and no body. One with a body goes as an ordinary request.
bool asksUpgrade(const publicRequest& r, unsigned version, bool hasBody);

// The request head: the fields as for a Request message, but with Content-Length kept as sent
// and, on an upgrade, Upgrade as sent and Connection: Upgrade.
protocol::stream::RequestHead streamRequestHead(const publicRequest& r, bool upgrade);

// How the visitor's answer body is delimited.
enum class bodyFraming {
  none,     // 204, 304, HEAD: the head is all
  length,   // Content-Length
  chunked,  // HTTP/1.1 without a length
  close,    // HTTP/1.0 without a length: the connection's end
  pipe,     // 101: a byte pipe follows
};

struct visitorAnswer {
  std::string head;  // status line, fields, blank line
  bodyFraming framing = bodyFraming::none;
  std::uint64_t length = 0;  // for bodyFraming::length
  bool keepAlive = false;    // the connection stays open after the answer
};

struct answerContext {
  unsigned version = 11;  // the visitor's: 10 or 11
  bool headRequest = false;
  bool upgradeAsked = false;
  bool keepAlive = false;  // the visitor wants it and the server is not closing
  std::string_view date;   // for a head without a Date field
};

// The answer head for the visitor: hop-by-hop fields dropped (but the upgrade pair of a 101),
// the framing chosen. Fails on a Content-Length that is not one number.
Result<visitorAnswer> visitorAnswerHead(const protocol::stream::AnswerHead& a,
                                        const answerContext& c);

// A page of the server's own (serverAnswer) as a whole message: head and body.
std::string visitorPage(const publicAnswer& a, const answerContext& c);

// Chunked framing of one piece, and of the body's end.
std::string chunkHeader(std::size_t size);
inline constexpr std::string_view lastChunk = "0\r\n\r\n";

}  // namespace server
