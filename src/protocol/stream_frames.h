#pragma once

// The binary messages of the tunnel's stream extension ("stream/1", docs/protocol.md): a
// six-byte header (kind, flags, stream id as a big-endian u32), then what the kind carries.
// Decoding checks every length against the message and gives views into it: nothing is
// copied and no byte of a body is looked at.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace protocol::stream {

enum class frameKind : std::uint8_t { head = 1, data = 2, credit = 3, reset = 4 };

// The only flag: the sender's direction of the stream ends with this frame.
inline constexpr std::uint8_t endFlag = 0x01;

inline constexpr std::size_t frameHeaderSize = 6;
// A head frame's header goes on with the size of its JSON text, a big-endian u32.
inline constexpr std::size_t headHeaderSize = frameHeaderSize + 4;
// Most body bytes one frame carries: a small answer never waits behind more than this.
inline constexpr std::size_t maxPiece = 64 * 1024;
// Most bytes of a head's JSON text: a 32 KiB request head stays under it even when every
// byte of it needs a six-byte escape.
inline constexpr std::size_t maxHeadText = 256 * 1024;
inline constexpr std::size_t maxResetReason = 1024;
// The largest binary message of the extension: a receiver may refuse longer ones unread.
inline constexpr std::size_t maxFrameSize = headHeaderSize + maxHeadText + maxPiece;
// Credit a sender may hold for one direction of one stream, and so the largest grant.
inline constexpr std::uint32_t maxCredit = 0x7FFFFFFF;

// Why a stream was reset. A receiver treats a code it does not know as cancel.
enum class resetCode : std::uint16_t {
  cancel = 1,    // the sender's end went away or no longer wants the stream
  failed = 2,    // the exchange with the local app failed
  protocol = 3,  // the peer broke the protocol on this stream
  timeout = 4,   // no answer head within the time limit
  refused = 5,   // the client did not take the stream; nothing reached the app
  tooLarge = 6,  // a body went over a configured limit
};

// A request head (server to client) opening a stream, or the answer head (client to
// server). body is the first piece of the body, possibly empty.
struct headFrame {
  std::uint32_t stream = 0;
  bool end = false;
  std::string_view head;  // JSON text, checked by the head decoders
  std::string_view body;
};

struct dataFrame {
  std::uint32_t stream = 0;
  bool end = false;
  std::string_view body;  // never empty unless end is set
};

struct creditFrame {
  std::uint32_t stream = 0;
  std::uint32_t increment = 0;  // 1 to maxCredit
};

struct resetFrame {
  std::uint32_t stream = 0;
  std::uint16_t code = 0;   // never 0; compare with resetCode
  std::string_view reason;  // valid UTF-8, at most maxResetReason bytes, possibly empty
};

using frame = std::variant<headFrame, dataFrame, creditFrame, resetFrame>;

// Takes one binary message apart. The views point into message.
Result<frame> decodeFrame(std::string_view message);

// The header of a data frame, to be sent in front of a piece of at most maxPiece bytes
// gathered from elsewhere. stream must not be 0.
std::array<char, frameHeaderSize> dataHeader(std::uint32_t stream, bool end);
// The header of a head frame whose JSON text has headSize bytes (at most maxHeadText).
std::array<char, headHeaderSize> headHeader(std::uint32_t stream, bool end, std::size_t headSize);

// Whole frames, for small ones and for tests. encodeHead fails when the head text or the
// piece is over its limit, the one size a sender cannot know beforehand.
Result<std::string> encodeHead(std::uint32_t stream, bool end, std::string_view head,
                               std::string_view body);
std::string encodeData(std::uint32_t stream, bool end, std::string_view body);
// increment must lie in 1 to maxCredit.
std::array<char, frameHeaderSize + 4> encodeCredit(std::uint32_t stream, std::uint32_t increment);
// Each byte of the reason that is not part of valid UTF-8 becomes U+FFFD; a reason then over
// maxResetReason bytes is cut at a character boundary.
std::string encodeReset(std::uint32_t stream, resetCode code, std::string_view reason);

}  // namespace protocol::stream
