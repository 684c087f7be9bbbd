/*
 * Checks the framing in memory, in both directions. Frames built by appendFrame are taken apart
 * again by parseClientFrame; frames built by serverFrame go through readAll into a fresh
 * frameReader, in chunks of a chosen size, and the events are compared with the expected ones. The
 * tables hold exact error texts, so a change of wording or of the order of the checks in the
 * reader fails here.
 */
#include "net/ws/websocket_frame.h"

#include <gtest/gtest.h>

namespace ws = net::websocket;

namespace {

// A frame as a server sends it: unmasked unless told otherwise.
std::string serverFrame(std::uint8_t b0, std::string_view payload, bool masked = false) {
  std::string f(1, static_cast<char>(b0));
  std::uint8_t m = masked ? 0x80 : 0;
  if (payload.size() <= 125) {
    f.push_back(static_cast<char>(m | payload.size()));
  } else {
    // Only the two-byte length form is built here, so a payload must stay within 65535 bytes. 300
    // becomes 126, 0x01, 0x2C.
    f.push_back(static_cast<char>(m | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xFF));
  }
  if (masked) f.append(4, '\0');
  return f + std::string(payload);
}

struct parsedFrame {
  bool fin;
  int op;
  ws::maskKey key;
  std::string payload;  // unmasked
  std::size_t size;     // bytes of the whole frame
};

// Expects f to start at a frame and to hold at least its whole head.
parsedFrame parseClientFrame(std::string_view f) {
  parsedFrame p{};
  p.fin = f[0] & 0x80;
  p.op = f[0] & 0x0F;
  EXPECT_TRUE(f[1] & 0x80) << "client frames are masked";
  std::uint64_t n = f[1] & 0x7F;
  std::size_t at = 2;
  if (n == 126) {
    n = (static_cast<std::uint8_t>(f[2]) << 8) | static_cast<std::uint8_t>(f[3]);
    at = 4;
  } else if (n == 127) {
    n = 0;
    for (int i = 0; i < 8; ++i) n = (n << 8) | static_cast<std::uint8_t>(f[2 + i]);
    at = 10;
  }
  std::copy_n(f.data() + at, 4, reinterpret_cast<char*>(p.key.data()));
  // substr stops at the end of f, while size below counts the declared length; a head that
  // promises too much therefore shows up as a size mismatch.
  p.payload.assign(f.substr(at + 4, n));
  // XOR undoes itself, so masking a second time with the same key gives back the plain payload.
  ws::applyMask(p.payload.data(), p.payload.size(), p.key);
  p.size = at + 4 + n;
  return p;
}

// Takes events until none is left after each feed, because one chunk may complete several frames.
// The default chunk of one byte splits every head and payload at each possible place.
std::vector<ws::readEvent> readAll(std::string_view bytes, std::size_t chunk = 1) {
  ws::frameReader r;
  std::vector<ws::readEvent> events;
  for (std::size_t i = 0; i < bytes.size(); i += chunk) {
    r.feed(bytes.substr(i, chunk));
    while (auto ev = r.next()) events.push_back(std::move(*ev));
  }
  return events;
}

TEST(WebSocketFrame, LengthForms) {
  // Sizes on both sides of each change of length form: 125 and 126, then 65535 and 65536. The
  // single size 1 also covers a frame without FIN.
  for (std::size_t n : {0, 1, 125, 126, 4096, 65535, 65536, 70000}) {
    std::string frame;
    ws::appendFrame(frame, n != 1, ws::opText, std::string(n, 'q'), ws::newMaskKey());
    auto p = parseClientFrame(frame);
    EXPECT_EQ(p.fin, n != 1);
    EXPECT_EQ(p.op, ws::opText);
    EXPECT_EQ(p.payload, std::string(n, 'q')) << n;
    EXPECT_EQ(p.size, frame.size());
    // With 0 or 1 payload bytes the frame is 6 or 7 long, so size() - 8 would wrap around and
    // substr would throw.
    if (n >= 8) {
      EXPECT_NE(frame.substr(frame.size() - 8), "qqqqqqqq") << "masked on the wire";
    }
  }
}

TEST(WebSocketFrame, CloseCodeTexts) {
  EXPECT_EQ(ws::closeErrorText(1001, "restart"), "websocket: close 1001 (going away): restart");
  EXPECT_EQ(ws::closeErrorText(1006, "unexpected EOF"),
            "websocket: close 1006 (abnormal closure): unexpected EOF");
  EXPECT_EQ(ws::closeErrorText(1000, ""), "websocket: close 1000 (normal)");
  EXPECT_EQ(ws::closeErrorText(1005, ""), "websocket: close 1005 (no status)");
  EXPECT_EQ(ws::closeErrorText(4000, "x"), "websocket: close 4000: x");
  EXPECT_EQ(ws::closeCodeText(1015), "1015 (TLS handshake error)");
  // 1012 is accepted from a peer but has no name in the table, so the number stands alone.
  EXPECT_EQ(ws::closeCodeText(1012), "1012");
  // The code goes out high byte first: 1001 is 0x03E9.
  EXPECT_EQ(ws::closePayload(1001), std::string("\x03\xe9", 2));
  EXPECT_EQ(ws::closePayload(std::nullopt), "");
}

TEST(WebSocketFrame, ReadsMessagesFragmentsAndControlFrames) {
  // A fragmented text message with a ping and a pong between its frames, then a binary one.
  std::string bytes = serverFrame(0x01, "hel") + serverFrame(0x89, "abc") +
                      serverFrame(0x8A, "pong") + serverFrame(0x00, "lo ") +
                      serverFrame(0x80, std::string(300, 'w')) + serverFrame(0x82, "\xff\xfe") +
                      serverFrame(0x81, "");
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, bytes.size()}) {
    auto events = readAll(bytes, chunk);
    // Seven frames give four events: the three text frames join into one message and the pong is
    // swallowed. The ping comes first because it is complete before the message's last fragment.
    ASSERT_EQ(events.size(), 4u) << chunk;
    EXPECT_EQ(std::get<ws::pingFrame>(events[0]).payload, "abc");
    auto& m = std::get<ws::dataMessage>(events[1]);
    EXPECT_EQ(m.op, ws::opText);
    EXPECT_EQ(m.payload, "hello " + std::string(300, 'w'));
    // These bytes are not valid UTF-8; a data payload is passed on unchecked, unlike a close
    // reason.
    EXPECT_EQ(std::get<ws::dataMessage>(events[2]).payload, "\xff\xfe");
    EXPECT_EQ(std::get<ws::dataMessage>(events[3]).payload, "");
  }
}

TEST(WebSocketFrame, CloseFrames) {
  // The first two payload bytes are the code, so 0x0B 0xB8 is 3000. In the last row 0xC3 opens a
  // two-byte character that 0x28 cannot continue.
  const struct {
    std::string payload;
    std::optional<int> code;
    std::string reason, violation;
  } cases[] = {
      {"\x03\xe9restart", 1001, "restart", ""},
      {"", std::nullopt, "", ""},
      {"\x0b\xb8", 3000, "", ""},
      {"\x03\xec", std::nullopt, "", "bad close code 1004"},
      {"\x03\xed", std::nullopt, "", "bad close code 1005"},
      {"\x13\x88", std::nullopt, "", "bad close code 5000"},
      {"\x03\xe8\xc3\x28", std::nullopt, "", "invalid utf8 payload in close frame"},
  };
  for (const auto& c : cases) {
    auto events = readAll(serverFrame(0x88, c.payload) + serverFrame(0x81, "after"));
    ASSERT_EQ(events.size(), 1u) << "nothing is read after a close frame";
    if (!c.violation.empty()) {
      EXPECT_EQ(std::get<ws::violation>(events[0]).reasons, c.violation);
      continue;
    }
    auto& f = std::get<ws::closeFrame>(events[0]);
    EXPECT_EQ(f.code, c.code);
    EXPECT_EQ(f.reason, c.reason);
  }
}

TEST(WebSocketFrame, ProtocolViolations) {
  // Reasons are listed in the order the reader checks them: reserved bits, opcode, mask. 0x4F also
  // lacks FIN, but that is reported for known control opcodes only.
  const struct {
    std::string bytes, reasons;
  } cases[] = {
      {serverFrame(0xC1, "x"), "RSV1 set"},
      {serverFrame(0xA1, "x"), "RSV2 set"},
      {serverFrame(0x91, "x"), "RSV3 set"},
      {serverFrame(0xF1, "x"), "RSV1 set, RSV2 set, RSV3 set"},
      {serverFrame(0x80, "x"), "continuation after FIN"},
      {serverFrame(0x01, "a") + serverFrame(0x81, "b"), "data before FIN"},
      {serverFrame(0x83, "x"), "bad opcode 3"},
      {serverFrame(0x8B, "x"), "bad opcode 11"},
      {serverFrame(0x89, std::string(126, 'p')), "len > 125 for control"},
      {serverFrame(0x09, "p"), "FIN not set on control"},
      {serverFrame(0x81, "x", true), "bad MASK"},
      {serverFrame(0x4F, "x", true), "RSV1 set, bad opcode 15, bad MASK"},
      {serverFrame(0x08, std::string(200, 'c')), "len > 125 for control, FIN not set on control"},
      {std::string("\x82\x7f\x80\0\0\0\0\0\0\0", 10), "bad length"},
      {std::string("\x82\x7f\xff\xff\xff\xff\xff\xff\xff\xff", 10) + "abc", "bad length"},
  };
  for (const auto& c : cases) {
    // Most reasons are known from the first two bytes of a frame, whereas "bad length" needs all
    // ten bytes of the head. The frame added at the end must yield nothing.
    auto events = readAll(c.bytes + serverFrame(0x81, "later"), 3);
    ASSERT_EQ(events.size(), 1u) << c.reasons;
    EXPECT_EQ(std::get<ws::violation>(events[0]).reasons, c.reasons);
  }
}

TEST(WebSocketFrame, HugeDeclaredLengthIsNotAllocated) {
  std::string header = "\x82\x7f";
  // The top bit is clear, so this length of 2^63 - 1 passes the "bad length" check and reaches the
  // reserve, which maxReserved caps.
  header += std::string("\x7f\xff\xff\xff\xff\xff\xff\xff", 8);
  auto events = readAll(header + "abc");
  EXPECT_TRUE(events.empty()) << "waits for bytes that never come, reserving a bounded amount";
}

TEST(WebSocketFrame, MaskingAtAnyOffsetAndLength) {
  ws::maskKey key{0x12, 0x34, 0x56, 0x78};
  // Offset 6 acts as 2, so the four values cover every turn of the key.
  for (std::size_t offset : {0u, 1u, 3u, 6u}) {
    // Lengths around 8 and 16 exercise the wide steps with and without a tail: 33 is two steps of
    // sixteen, or four of eight, and one byte.
    for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 33u}) {
      std::string data(n, '\0');
      for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<char>(i * 7);
      std::string want = data;
      // The expected bytes are worked out one at a time, apart from applyMask's wide steps. At
      // offset 6, byte 1 is 7 ^ key[3], which is 0x07 ^ 0x78 = 0x7F.
      for (std::size_t i = 0; i < n; ++i)
        want[i] = static_cast<char>(want[i] ^ key[(offset + i) % 4]);
      ws::applyMask(data.data(), n, key, offset);
      EXPECT_EQ(data, want) << offset << "/" << n;
    }
  }
}

}  // namespace
