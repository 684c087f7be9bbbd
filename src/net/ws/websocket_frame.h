#pragma once

// The RFC 6455 framing of a WebSocket client, without any I/O: building the client's masked
// frames and taking apart what the server sends, with the exact texts of each violation.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace net::websocket {

enum opcode : std::uint8_t {
  opContinuation = 0x0,
  opText = 0x1,
  opBinary = 0x2,
  opClose = 0x8,
  opPing = 0x9,
  opPong = 0xA,
};

// Largest payload of one frame the client sends; longer messages are fragmented.
inline constexpr std::size_t maxFramePayload = 4096;
// Largest payload a control frame may carry.
inline constexpr std::size_t maxControlPayload = 125;

using maskKey = std::array<std::uint8_t, 4>;

// A fresh random masking key (from the system's cryptographic generator).
maskKey newMaskKey();
// n fresh random masking keys, with one call to the generator.
void newMaskKeys(maskKey* keys, std::size_t n);

// Writes the head of a masked frame (at most 14 bytes: flags, length, key) to out and returns
// its size. The payload that follows must be masked with the same key.
std::size_t writeFrameHead(char* out, bool fin, std::uint8_t op, std::uint64_t payloadSize,
                           maskKey key);

// Appends one masked frame (head and payload) to out.
void appendFrame(std::string& out, bool fin, std::uint8_t op, std::string_view payload,
                 maskKey key);

// XORs data with the key, starting at key position offset % 4.
void applyMask(char* data, std::size_t n, maskKey key, std::size_t offset = 0);

// "1001 (going away)", or just the number for a code without a name.
std::string closeCodeText(int code);
// The error text of a close frame from the server: "websocket: close 1001 (going away): restart".
std::string closeErrorText(int code, std::string_view reason);
// Close codes a peer may send: 1000-1003, 1007-1013 and 3000-4999.
bool validReceivedCloseCode(int code);
// The payload of a close frame the client sends: the code, or nothing when code is nullopt.
std::string closePayload(std::optional<int> code);

// What the reader found in the bytes from the server.
struct dataMessage {
  std::uint8_t op;  // opText or opBinary
  std::string payload;
};
struct pingFrame {
  std::string payload;
};
struct closeFrame {
  std::optional<int> code;  // nullopt when the frame carried no code
  std::string reason;
};
// A frame that breaks RFC 6455; the reasons are joined by ", ". Nothing more can be read.
struct violation {
  std::string reasons;
};
using readEvent = std::variant<dataMessage, pingFrame, closeFrame, violation>;

// Takes apart the byte stream from a server. Feed it what arrives and take events until
// none is left. Pongs are swallowed. After a close frame or a violation it yields nothing.
// A frame's declared length is reserved only up to maxReserved: past it, memory grows with
// the bytes that really arrive.
class frameReader {
 public:
  static constexpr std::size_t maxReserved = std::size_t{16} << 20;

  void feed(std::string_view bytes);
  std::optional<readEvent> next();

 private:
  struct header {
    bool fin;
    std::uint8_t op;
    std::uint64_t length;
  };
  std::optional<readEvent> parseHeader();
  std::optional<readEvent> finishControl();

  std::string buf_;
  std::size_t pos_ = 0;
  std::optional<header> header_;  // the frame whose payload is being read
  std::uint64_t remaining_ = 0;
  bool inMessage_ = false;  // a data message has begun and its last frame is still to come
  std::uint8_t messageOp_ = 0;
  std::string message_;
  bool done_ = false;
};

}  // namespace net::websocket
