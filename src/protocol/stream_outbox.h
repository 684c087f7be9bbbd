#pragma once

// What one end of a stream/1 tunnel has still to send, and the order it goes out in. Each
// stream's frames leave in the order they were queued; between streams, credit grants go
// first, then heads, resets and end marks, then body pieces taken round-robin. No I/O: the
// writer pulls one message at a time.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>

namespace protocol::stream {

// One binary message to write: header, then piece, as one WebSocket message. A body piece is
// kept apart so that a writer can gather the two without copying the piece again.
struct outgoingFrame {
  std::string header;  // the frame's header; for heads also the head text, for the small
                       // kinds the whole frame
  std::string piece;   // body bytes, possibly empty

  std::size_t size() const { return header.size() + piece.size(); }
  std::string joined() const { return header + piece; }
};

class streamOutbox {
 public:
  // Queues a frame behind the stream's others. A data frame with body bytes waits its
  // round-robin turn; any other frame (a head, even with a first piece) goes out ahead.
  void push(std::uint32_t stream, outgoingFrame f, bool roundRobin);
  // Adds to the credit to grant for the stream: one credit frame carries the sum.
  void grant(std::uint32_t stream, std::uint32_t increment);

  struct pulled {
    std::uint32_t stream = 0;
    outgoingFrame frame;
    bool piece = false;  // the frame carried body bytes
  };
  // The next message to write, if any.
  std::optional<pulled> pull();

  // Forgets everything queued for the stream.
  void drop(std::uint32_t stream);
  // Forgets a grant not yet sent (its direction has ended).
  void dropGrant(std::uint32_t stream);

  bool holds(std::uint32_t stream) const { return boxes_.contains(stream); }
  bool holdsPiece(std::uint32_t stream) const;
  std::uint32_t grantPending(std::uint32_t stream) const;
  bool empty() const { return boxes_.empty(); }
  // Bytes of every queued frame, for bounds checks.
  std::size_t bytes() const { return bytes_; }

 private:
  using ring = std::list<std::uint32_t>;
  struct box {
    struct entry {
      outgoingFrame frame;
      bool roundRobin = false;
    };
    std::deque<entry> frames;
    std::uint32_t grant = 0;
    std::optional<ring::iterator> inGrants, inControl, inPieces;
  };

  // Files the stream in the ring its first frame belongs to.
  void file(std::uint32_t stream, box& b);
  void unfile(box& b);
  void eraseIfEmpty(std::uint32_t stream);
  pulled takeFrame(std::uint32_t stream, box& b);

  std::unordered_map<std::uint32_t, box> boxes_;
  ring grants_, control_, pieces_;
  std::size_t bytes_ = 0;
};

}  // namespace protocol::stream
