#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/http/body_sink.h"
#include "net/http/gathering_sink.h"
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

// Reads one answer from what the transport hands over: raw head lines and body pieces, and
// hands it on to a sink. Only the final head counts (1xx heads before it and trailers after
// it are dropped); names are put in canonical form and repeated ones merged in order. The body
// is inflated when gzip was asked for by us and the answer is gzip-encoded. An answer whose
// framing cannot be trusted, whose compressed body is corrupt, or which its sink cannot take,
// is refused with a cause: none of it may be passed on.
//
// Unless streamed, the sink is the reader's own gatheringSink (the whole-body answer), and a
// redirect with a Location to follow goes to no sink at all: its body is dropped.
class answerReader {
 public:
  static constexpr std::size_t maxReserved = gatheringSink::maxReserved;

  // room, when given, says how much memory to reserve for a body announced at n bytes: the
  // caller's room to grow the body where it lies.
  answerReader(bool addedGzip, bool isHead, answerRoom room = nullptr)
      : addedGzip_(addedGzip), isHead_(isHead), gathered_(isHead, room) {}
  answerReader(const answerReader&) = delete;
  answerReader& operator=(const answerReader&) = delete;

  // From now on the answer goes to sink as it comes, not gathered: the final head with its
  // fields as they came, then the body's pieces; no redirect is followed. upgrade says
  // whether a 101 is the final head (an upgrade this transport carries); otherwise a 101 is
  // refused with noUpgrade.
  void streamTo(answerSink* sink, bool upgrade, std::string noUpgrade);
  // While held, a streamed answer takes no more bytes (see held()).
  void hold(bool on) { held_ = on; }
  bool held() const { return held_; }
  bool streaming() const { return sink_ != &gathered_; }

  // One head line, with or without its line end. False when the head is refused (see
  // refusal()): stop reading.
  bool headerLine(std::string_view line);
  // One field line of the head, already taken apart: its name and its trimmed value.
  bool headerField(std::string_view name, std::string_view value);
  // One piece of the body; false when it cannot be taken (corrupt gzip, the sink refused):
  // stop reading.
  bool bodyPiece(std::string_view piece);
  // Room for n more body bytes, for the transport to read into in place: the sink's (see
  // answerSink::room); nullptr when the body is not handed on as it comes off the wire
  // (inflated, or dropped for a redirect) or the sink has none. bodyRoomFilled must follow
  // before any other call.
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
  // The head's fields: the gathered answer's once its head was handed on, else as read so
  // far (a redirect's to follow among them).
  headFields& fields() { return handedOn() && !streaming() ? gathered_.fields() : fields_; }
  // The gathered answer's body.
  std::string& body() { return gathered_.body(); }

  // Body bytes as they came off the wire (before inflating), and the length the head
  // announced, if it did.
  std::uint64_t wireBytes() const { return wireBytes_; }
  std::optional<std::uint64_t> announcedLength() const { return announced_; }

 private:
  bool finishHead();
  bool handedOn() const { return headDone_ && !follow_; }
  bool handOn(std::string_view piece);
  bool refuse(std::string cause);
  bool refuseTooLarge(std::string_view why);

  bool addedGzip_;
  bool isHead_;
  int status_ = 0;
  bool headDone_ = false;
  bool follow_ = false;
  headFields fields_;  // until the head is handed on; a redirect's, kept for its Location
  std::optional<gunzipper> inflater_;
  std::uint64_t wireBytes_ = 0;
  std::optional<std::uint64_t> announced_;
  std::optional<std::string> refusal_;
  gatheringSink gathered_;
  answerSink* sink_ = &gathered_;
  bool upgrade_ = false;
  bool held_ = false;
  std::string noUpgrade_;
  std::string inflated_;             // a piece, inflated
  std::uint64_t inflatedBytes_ = 0;  // handed on, inflated
};

}  // namespace net
