#include "net/ws/websocket_frame.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "text/strings.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace net::websocket {

void newMaskKeys(maskKey* keys, std::size_t n) {
  // Drawn from OpenSSL's generator a page at a time: a call for each message cost as much as
  // framing a small one. Each thread keeps its own unused bytes (the process never forks).
  thread_local std::array<unsigned char, 4096> pool;
  thread_local std::size_t used = pool.size();
  const std::size_t want = n * sizeof(maskKey);
  bool ok = true;
  if (want > pool.size()) {
    ok = RAND_bytes(keys[0].data(), static_cast<int>(want)) == 1;
  } else {
    if (pool.size() - used < want) {
      ok = RAND_bytes(pool.data(), static_cast<int>(pool.size())) == 1;
      used = ok ? 0 : pool.size();
    }
    if (ok) {
      std::memcpy(keys[0].data(), pool.data() + used, want);
      used += want;
    }
  }
  if (!ok) {
    // The generator never fails once seeded; a fixed key would still be valid framing.
    for (std::size_t i = 0; i < n; ++i) keys[i] = {0x5a, 0xc3, 0x17, 0x9e};
  }
}

maskKey newMaskKey() {
  maskKey key;
  newMaskKeys(&key, 1);
  return key;
}

void applyMask(char* data, std::size_t n, maskKey key, std::size_t offset) {
  // The key turned to the offset, repeated over sixteen (or eight) bytes at a time; then the
  // rest byte by byte. The steps are multiples of four, so the rest starts on the key's start.
  std::uint8_t k[4];
  for (std::size_t i = 0; i < 4; ++i) k[i] = key[(offset + i) & 3];
  std::uint32_t k32;
  std::memcpy(&k32, k, 4);
  std::size_t i = 0;
#ifdef __SSE2__
  const __m128i wide = _mm_set1_epi32(static_cast<int>(k32));
  for (; i + 16 <= n; i += 16) {
    auto* at = reinterpret_cast<__m128i*>(data + i);
    _mm_storeu_si128(at, _mm_xor_si128(_mm_loadu_si128(at), wide));
  }
#else
  const std::uint64_t wide = (std::uint64_t{k32} << 32) | k32;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, data + i, 8);
    chunk ^= wide;
    std::memcpy(data + i, &chunk, 8);
  }
#endif
  for (; i < n; ++i) data[i] = static_cast<char>(data[i] ^ k[i & 3]);
}

std::size_t writeFrameHead(char* out, bool fin, std::uint8_t op, std::uint64_t n, maskKey key) {
  std::size_t at = 0;
  out[at++] = static_cast<char>((fin ? 0x80 : 0) | (op & 0x0F));
  if (n <= 125) {
    out[at++] = static_cast<char>(0x80 | n);
  } else if (n <= 0xFFFF) {
    out[at++] = static_cast<char>(0x80 | 126);
    out[at++] = static_cast<char>(n >> 8);
    out[at++] = static_cast<char>(n & 0xFF);
  } else {
    out[at++] = static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out[at++] = static_cast<char>((n >> shift) & 0xFF);
  }
  std::memcpy(out + at, key.data(), key.size());
  return at + key.size();
}

void appendFrame(std::string& out, bool fin, std::uint8_t op, std::string_view payload,
                 maskKey key) {
  char head[14];
  out.append(head, writeFrameHead(head, fin, op, payload.size(), key));
  std::size_t start = out.size();
  out.append(payload);
  applyMask(out.data() + start, payload.size(), key);
}

std::string closeCodeText(int code) {
  const char* name = nullptr;
  switch (code) {
    case 1000:
      name = "normal";
      break;
    case 1001:
      name = "going away";
      break;
    case 1002:
      name = "protocol error";
      break;
    case 1003:
      name = "unsupported data";
      break;
    case 1005:
      name = "no status";
      break;
    case 1006:
      name = "abnormal closure";
      break;
    case 1007:
      name = "invalid payload data";
      break;
    case 1008:
      name = "policy violation";
      break;
    case 1009:
      name = "message too big";
      break;
    case 1010:
      name = "mandatory extension missing";
      break;
    case 1011:
      name = "internal server error";
      break;
    case 1015:
      name = "TLS handshake error";
      break;
  }
  std::string text = std::to_string(code);
  if (name) text += std::string(" (") + name + ")";
  return text;
}

std::string closeErrorText(int code, std::string_view reason) {
  std::string text = "websocket: close " + closeCodeText(code);
  if (!reason.empty()) {
    text += ": ";
    text += reason;
  }
  return text;
}

bool validReceivedCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) ||
         (code >= 3000 && code <= 4999);
}

std::string closePayload(std::optional<int> code) {
  if (!code) return {};
  return {static_cast<char>((*code >> 8) & 0xFF), static_cast<char>(*code & 0xFF)};
}

void frameReader::feed(std::string_view bytes) {
  if (done_) return;
  // The rest of a data frame's payload, when nothing is waiting before it, goes straight into
  // the message: a large frame is copied once, not through the buffer.
  if (header_ && header_->op < 0x8 && pos_ == buf_.size()) {
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
    message_.append(bytes.substr(0, take));
    remaining_ -= take;
    bytes.remove_prefix(take);
    if (bytes.empty()) return;
  }
  // Drop what has been consumed before growing, so the buffer stays about one read long.
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 65536) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(bytes);
}

std::optional<readEvent> frameReader::next() {
  while (!done_) {
    if (!header_) {
      if (auto bad = parseHeader()) return bad;
      if (!header_) return std::nullopt;  // needs more bytes
    }
    if (header_->op >= 0x8) {
      if (buf_.size() - pos_ < header_->length) return std::nullopt;
      if (auto ev = finishControl()) return ev;
      continue;
    }
    // Data payload: move what has arrived into the message.
    std::size_t avail = buf_.size() - pos_;
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, avail));
    message_.append(buf_, pos_, take);
    pos_ += take;
    remaining_ -= take;
    if (remaining_ > 0) return std::nullopt;
    bool fin = header_->fin;
    header_.reset();
    if (fin) {
      inMessage_ = false;
      dataMessage msg{messageOp_, std::move(message_)};
      message_.clear();
      return msg;
    }
  }
  return std::nullopt;
}

std::optional<readEvent> frameReader::parseHeader() {
  std::size_t avail = buf_.size() - pos_;
  if (avail < 2) return std::nullopt;
  auto b0 = static_cast<std::uint8_t>(buf_[pos_]);
  auto b1 = static_cast<std::uint8_t>(buf_[pos_ + 1]);
  bool fin = b0 & 0x80;
  std::uint8_t op = b0 & 0x0F;
  bool masked = b1 & 0x80;
  std::uint8_t len7 = b1 & 0x7F;

  std::vector<std::string> reasons;
  if (b0 & 0x40) reasons.push_back("RSV1 set");
  if (b0 & 0x20) reasons.push_back("RSV2 set");
  if (b0 & 0x10) reasons.push_back("RSV3 set");
  switch (op) {
    case opContinuation:
      if (!inMessage_) reasons.push_back("continuation after FIN");
      break;
    case opText:
    case opBinary:
      if (inMessage_) reasons.push_back("data before FIN");
      break;
    case opClose:
    case opPing:
    case opPong:
      if (len7 > maxControlPayload) reasons.push_back("len > 125 for control");
      if (!fin) reasons.push_back("FIN not set on control");
      break;
    default:
      reasons.push_back("bad opcode " + std::to_string(op));
  }
  if (masked) reasons.push_back("bad MASK");
  if (!reasons.empty()) {
    done_ = true;
    std::string joined;
    for (const auto& r : reasons) joined += (joined.empty() ? "" : ", ") + r;
    return violation{std::move(joined)};
  }

  std::size_t extra = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  if (avail < 2 + extra) return std::nullopt;
  std::uint64_t length = len7;
  if (extra > 0) {
    length = 0;
    for (std::size_t i = 0; i < extra; ++i)
      length = (length << 8) | static_cast<std::uint8_t>(buf_[pos_ + 2 + i]);
  }
  // RFC 6455 keeps the top bit of a 64-bit length clear; no such payload can follow.
  if (length >> 63) {
    done_ = true;
    return violation{"bad length"};
  }
  pos_ += 2 + extra;
  header_ = header{fin, op, length};
  remaining_ = length;
  if (op == opText || op == opBinary) {
    inMessage_ = true;
    messageOp_ = op;
  }
  // Room for the payload, so that the message is not moved as it grows; the length is only
  // the server's word, so past maxReserved memory grows with the bytes that really arrive.
  if (op < 0x8) {
    message_.reserve(static_cast<std::size_t>(
        std::min<std::uint64_t>(message_.size() + length, std::uint64_t{maxReserved})));
  }
  return std::nullopt;
}

std::optional<readEvent> frameReader::finishControl() {
  std::string payload = buf_.substr(pos_, header_->length);
  pos_ += header_->length;
  std::uint8_t op = header_->op;
  header_.reset();
  if (op == opPong) return std::nullopt;
  if (op == opPing) return pingFrame{std::move(payload)};

  done_ = true;
  closeFrame frame;
  if (payload.size() >= 2) {
    int code = (static_cast<std::uint8_t>(payload[0]) << 8) | static_cast<std::uint8_t>(payload[1]);
    if (!validReceivedCloseCode(code)) return violation{"bad close code " + std::to_string(code)};
    frame.code = code;
    frame.reason = payload.substr(2);
    for (std::string_view rest = frame.reason; !rest.empty();) {
      auto r = text::decodeRune(rest);
      if (!r.valid()) return violation{"invalid utf8 payload in close frame"};
      rest.remove_prefix(r.size);
    }
  }
  return frame;
}

}  // namespace net::websocket
