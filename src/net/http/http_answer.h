#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/http/body_sink.h"
#include "net/http/gzip.h"
#include "net/http/head_fields.h"
#include "net/http/http_client.h"

namespace net {

// How one hop's transfer ended, as its transport saw it.
struct transferEnd {
  enum class kind { complete, timedOut, cutShort, failed };
  kind how = kind::complete;
  // The transport's words: why it failed, or why no whole head came.
  std::string cause;
};

// Builds one answer from what the transport hands over: raw head lines and body pieces. Only
// the final head counts (1xx heads before it and trailers after it are dropped); names are
// put in canonical form and repeated ones merged in order; Transfer-Encoding is removed. The
// body is inflated when gzip was asked for by us and the answer is gzip-encoded. An answer
// whose framing cannot be trusted, or whose compressed body is corrupt, is refused with a
// cause: none of it may be passed on.
class answerReader {
 public:
  // Most body memory taken on the strength of a Content-Length alone, room included.
  static constexpr std::size_t maxReserved = std::size_t{32} << 20;

  // room, when given, says how much memory to reserve for a body announced at n bytes: the
  // caller's room to grow the body where it lies.
  answerReader(bool addedGzip, bool isHead, answerRoom room = nullptr)
      : addedGzip_(addedGzip), isHead_(isHead), room_(room) {}

  // From now on the answer goes to sink as it comes, not gathered: the final head with its
  // fields as they came, then the body's pieces. upgrade says whether a 101 is the final
  // head (an upgrade this transport carries); otherwise a 101 is refused with noUpgrade.
  void streamTo(answerSink* sink, bool upgrade, std::string noUpgrade);
  // While held, a streamed answer takes no more bytes (see held()).
  void hold(bool on) { held_ = on; }
  bool held() const { return held_; }
  bool streaming() const { return sink_ != nullptr; }

  // One head line, with or without its line end. False when the head is refused (see
  // refusal()): stop reading.
  bool headerLine(std::string_view line);
  // One field line of the head, already taken apart: its name and its trimmed value.
  bool headerField(std::string_view name, std::string_view value);
  // One piece of the body; false when it cannot be taken (corrupt gzip): stop reading.
  bool bodyPiece(std::string_view piece);
  // Room for n more body bytes at the body's end, for the transport to read into in place;
  // nullptr when the body is not kept as it comes off the wire (inflated, or dropped for a
  // redirect) or the room cannot be had. bodyRoomFilled must follow before any other call.
  char* bodyRoom(std::size_t n);
  // got bytes of the room of n given last were written; the rest is given back.
  void bodyRoomFilled(std::size_t n, std::size_t got);
  // The transport says the body has ended. False when it ended where it cannot end (inside
  // a gzip stream).
  bool finish();

  // Why the answer was refused, once a call above returned false.
  const std::optional<std::string>& refusal() const { return refusal_; }

  // The blank line after the final head has been seen.
  bool headDone() const { return headDone_; }
  // A redirect with a Location to follow: its body is dropped.
  bool follow() const { return follow_; }
  int status() const { return status_; }
  headFields& fields() { return fields_; }
  std::string& body() { return body_; }

  // Body bytes as they came off the wire (before inflating), and the length the head
  // announced, if it did.
  std::uint64_t wireBytes() const { return wireBytes_; }
  std::optional<std::uint64_t> announcedLength() const { return announced_; }

 private:
  bool finishHead();
  bool streamHead();
  bool streamPiece(std::string_view piece);
  bool refuse(std::string cause);
  bool refuseTooLarge(std::string_view why);

  bool addedGzip_;
  bool isHead_;
  answerRoom room_;
  int status_ = 0;
  bool headDone_ = false;
  bool follow_ = false;
  headFields fields_;
  std::string body_;
  std::optional<gunzipper> inflater_;
  std::uint64_t wireBytes_ = 0;
  std::optional<std::uint64_t> announced_;
  std::optional<std::string> refusal_;
  answerSink* sink_ = nullptr;
  bool upgrade_ = false;
  bool held_ = false;
  std::string noUpgrade_;
  std::string inflated_;  // a streamed piece, inflated
};

}  // namespace net
