/*
 * Converts between stream frames and their bytes. A frame opens with a kind byte, a flags byte and
 * the stream number as four bytes, high byte first; the rest depends on the kind and runs to the
 * end of the message, so the message's own length bounds the last field. decodeFrame checks a
 * whole message before it returns a frame, and passes the texts on as slices of that message. The
 * encoders build the same layouts through writeHeader and writeU32, and their callers keep to the
 * ranges that decodeFrame accepts.
 */
#include "protocol/stream_frames.h"

#include <cstring>

#include "text/strings.h"

namespace protocol::stream {

namespace {

// Reads through unsigned char because a plain char may be signed, and a byte such as 0xff would
// then spread its sign over the higher bits. The bytes 00 00 01 02 give 258. The caller makes sure
// that four bytes are there.
std::uint32_t readU32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 |
         std::uint32_t{b[3]};
}

void writeU32(char* p, std::uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

// Fills the first six bytes at p, the part common to all kinds.
void writeHeader(char* p, frameKind kind, std::uint8_t flags, std::uint32_t stream) {
  p[0] = static_cast<char>(kind);
  p[1] = static_cast<char>(flags);
  writeU32(p + 2, stream);
}

// Gives two digits in every case, the high half first: 5 becomes 0x05.
std::string hexByte(std::uint8_t b) {
  static constexpr char digits[] = "0123456789abcdef";
  return std::string("0x") + digits[b >> 4] + digits[b & 15];
}

const char* kindName(frameKind k) {
  switch (k) {
    case frameKind::head:
      return "head";
    case frameKind::data:
      return "data";
    case frameKind::credit:
      return "credit";
    case frameKind::reset:
      return "reset";
  }
  return "?";
}

Result<frame> bad(std::string what) {
  return fail("stream frame: " + what);
}

// Stops at the first invalid rune. An empty text is valid, so a reset may come without a reason.
bool validUTF8(std::string_view s) {
  while (!s.empty()) {
    const auto r = text::decodeRune(s);
    if (!r.valid()) return false;
    s.remove_prefix(r.size);
  }
  return true;
}

}  // namespace

Result<frame> decodeFrame(std::string_view m) {
  // Must come first, as the six header bytes are read right after it.
  if (m.size() < frameHeaderSize)
    return bad(std::to_string(m.size()) + " bytes, shorter than a frame header");
  const auto rawKind = static_cast<std::uint8_t>(m[0]);
  const auto flags = static_cast<std::uint8_t>(m[1]);
  const std::uint32_t stream = readU32(m.data() + 2);
  if (rawKind < 1 || rawKind > 4) return bad("unknown kind " + hexByte(rawKind));
  const auto kind = static_cast<frameKind>(rawKind);
  if (stream == 0) return bad(std::string(kindName(kind)) + " frame for stream 0");
  // Only head and data frames can end a stream. For credit and reset no bit is allowed, so any
  // flag that is set gets the frame refused.
  const std::uint8_t allowed =
      kind == frameKind::head || kind == frameKind::data ? endFlag : std::uint8_t{0};
  if ((flags & ~allowed) != 0)
    return bad("flags " + hexByte(flags) + " not allowed on a " + kindName(kind) + " frame");
  const bool end = (flags & endFlag) != 0;
  std::string_view rest = m.substr(frameHeaderSize);

  switch (kind) {
    case frameKind::head: {
      // After the header come four bytes of head size, the head, and then the first piece of the
      // body. With a head size of 3 and ten bytes after it, three are head and seven are body.
      if (rest.size() < 4) return bad("head frame ends inside its head size");
      const std::uint32_t headSize = readU32(rest.data());
      rest.remove_prefix(4);
      if (headSize == 0) return bad("head frame with an empty head");
      if (headSize > maxHeadText)
        return bad("head of " + std::to_string(headSize) + " bytes, over the limit of " +
                   std::to_string(maxHeadText));
      // Keeps the substr below in range, which would throw for a start past the end. A head that
      // fills the frame exactly is accepted and leaves an empty body.
      if (headSize > rest.size())
        return bad("head of " + std::to_string(headSize) + " bytes in a frame that holds " +
                   std::to_string(rest.size()));
      const std::string_view body = rest.substr(headSize);
      if (body.size() > maxPiece)
        return bad("piece of " + std::to_string(body.size()) + " bytes, over the limit of " +
                   std::to_string(maxPiece));
      return headFrame{stream, end, rest.substr(0, headSize), body};
    }
    case frameKind::data:
      if (rest.size() > maxPiece)
        return bad("piece of " + std::to_string(rest.size()) + " bytes, over the limit of " +
                   std::to_string(maxPiece));
      // An empty data frame has one use, to end the stream after its last bytes; without the flag
      // it would carry nothing.
      if (rest.empty() && !end) return bad("empty data frame without the end flag");
      return dataFrame{stream, end, rest};
    case frameKind::credit: {
      // The increment is the whole content: four bytes after the six of the header make the 10
      // named in the error.
      if (rest.size() != 4)
        return bad("credit frame of " + std::to_string(m.size()) + " bytes, not 10");
      const std::uint32_t increment = readU32(rest.data());
      if (increment == 0 || increment > maxCredit)
        return bad("credit increment " + std::to_string(increment) + " outside 1 to " +
                   std::to_string(maxCredit));
      return creditFrame{stream, increment};
    }
    case frameKind::reset: {
      if (rest.size() < 2) return bad("reset frame ends inside its code");
      // The code is two bytes, high byte first, so 01 02 is 258. The casts keep a byte of 0x80 or
      // more from turning negative.
      const auto code = static_cast<std::uint16_t>(static_cast<unsigned char>(rest[0]) << 8 |
                                                   static_cast<unsigned char>(rest[1]));
      const std::string_view reason = rest.substr(2);
      if (code == 0) return bad("reset code 0");
      if (reason.size() > maxResetReason)
        return bad("reset reason of " + std::to_string(reason.size()) +
                   " bytes, over the limit of " + std::to_string(maxResetReason));
      if (!validUTF8(reason)) return bad("reset reason is not valid UTF-8");
      return resetFrame{stream, code, reason};
    }
  }
  return bad("unknown kind " + hexByte(rawKind));
}

// Gives the header alone, so that a body can stay in its own buffer. It holds no length: the body
// is whatever follows in the same message.
std::array<char, frameHeaderSize> dataHeader(std::uint32_t stream, bool end) {
  std::array<char, frameHeaderSize> out;
  writeHeader(out.data(), frameKind::data, end ? endFlag : 0, stream);
  return out;
}

// headSize is narrowed to 32 bits, so the caller checks it against maxHeadText first, as
// encodeHead does.
std::array<char, headHeaderSize> headHeader(std::uint32_t stream, bool end, std::size_t headSize) {
  std::array<char, headHeaderSize> out;
  writeHeader(out.data(), frameKind::head, end ? endFlag : 0, stream);
  writeU32(out.data() + frameHeaderSize, static_cast<std::uint32_t>(headSize));
  return out;
}

// Refuses the empty head and the oversized texts that decodeFrame would reject on the other side.
// The stream number is the caller's part and must not be 0.
Result<std::string> encodeHead(std::uint32_t stream, bool end, std::string_view head,
                               std::string_view body) {
  if (head.empty()) return fail("stream head: empty");
  if (head.size() > maxHeadText)
    return fail("stream head: " + std::to_string(head.size()) + " bytes, over the limit of " +
                std::to_string(maxHeadText));
  if (body.size() > maxPiece)
    return fail("stream head: a piece of " + std::to_string(body.size()) +
                " bytes, over the limit of " + std::to_string(maxPiece));
  std::string out;
  out.reserve(headHeaderSize + head.size() + body.size());
  const auto h = headHeader(stream, end, head.size());
  out.append(h.data(), h.size());
  out += head;
  out += body;
  return out;
}

// The caller keeps the body within maxPiece and passes an empty one only together with end;
// decodeFrame rejects anything else.
std::string encodeData(std::uint32_t stream, bool end, std::string_view body) {
  std::string out;
  out.reserve(frameHeaderSize + body.size());
  const auto h = dataHeader(stream, end);
  out.append(h.data(), h.size());
  out += body;
  return out;
}

// decodeFrame takes increments from 1 to maxCredit, and the caller stays within that range.
std::array<char, frameHeaderSize + 4> encodeCredit(std::uint32_t stream, std::uint32_t increment) {
  std::array<char, frameHeaderSize + 4> out;
  writeHeader(out.data(), frameKind::credit, 0, stream);
  writeU32(out.data() + frameHeaderSize, increment);
  return out;
}

std::string encodeReset(std::uint32_t stream, resetCode code, std::string_view reason) {
  // Room for the header and the two bytes of the code, both filled in place before the reason is
  // appended.
  std::string out(frameHeaderSize + 2, '\0');
  writeHeader(out.data(), frameKind::reset, 0, stream);
  const auto c = static_cast<std::uint16_t>(code);
  out[frameHeaderSize] = static_cast<char>(c >> 8);
  out[frameHeaderSize + 1] = static_cast<char>(c);
  // Measured while out holds just the header and the code, so the limit counts bytes of the reason
  // only.
  const std::size_t limit = out.size() + maxResetReason;
  while (!reason.empty()) {
    const auto r = text::decodeRune(reason);
    const std::string_view piece = r.valid() ? reason.substr(0, r.size) : "\uFFFD";
    // Checks the length as written, since an invalid byte grows to the three bytes of U+FFFD. The
    // reason is cut between characters: with two bytes left a two-byte character still fits, but a
    // U+FFFD ends the loop. What is sent therefore stays valid UTF-8, as decodeFrame demands.
    if (out.size() + piece.size() > limit) break;
    out += piece;
    reason.remove_prefix(r.size);
  }
  return out;
}

}  // namespace protocol::stream
