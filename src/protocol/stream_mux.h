#pragma once

// The streams of one stream/1 tunnel as one end sees them (docs/protocol.md, section 4):
// who may send what when, the credit of both directions of every stream, and the order the
// outgoing frames take. No I/O and no threads: the owner feeds it the binary messages it
// reads and its own side's actions, hears about the peer's through a listener, and pulls
// the messages to write with nextFrame().
//
// Memory stays bounded whatever the peer sends: received bytes are handed on at once and a
// peer may send no more than the credit granted; at most one body piece per stream waits
// to be written; open streams are limited.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "protocol/stream_frames.h"
#include "protocol/stream_heads.h"
#include "protocol/stream_outbox.h"

namespace protocol::stream {

// The server opens streams and sends requests; the client answers them.
enum class muxRole { server, client };

struct muxSettings {
  muxRole role = muxRole::server;
  // What this end lets the peer send on each stream before granting more: its own hello.
  std::uint32_t localWindow = defaultWindow;
  // What the peer lets this end send on each stream at first: the peer's hello.
  std::uint32_t peerWindow = defaultWindow;
  // Streams open at once. The server opens no more; the client refuses more.
  std::size_t maxStreams = 1024;
};

// What the peer did, and what the mux decided about it. The views live until the callback
// returns. A callback may call the mux back, except receive().
class muxListener {
 public:
  virtual ~muxListener() = default;
  // The client's side: the server opened a stream.
  virtual void onRequest(std::uint32_t stream, RequestHead head, std::string_view body,
                         bool end) = 0;
  // The server's side: the answer head. After a non-101 answer to an upgrade request the
  // request direction has already been ended.
  virtual void onAnswer(std::uint32_t stream, AnswerHead head, std::string_view body, bool end) = 0;
  // Body bytes of the peer's direction; end: that direction is complete. Credit for them is
  // granted as drained() reports them handed on.
  virtual void onData(std::uint32_t stream, std::string_view body, bool end) = 0;
  // The stream is gone: the peer reset it (byPeer), or this end did on finding the peer
  // breaking the rules (code protocol), or the tunnel ended (code cancel). A direction whose
  // end was already delivered stays whole.
  virtual void onReset(std::uint32_t stream, resetCode code, std::string_view reason,
                       bool byPeer) = 0;
  // The stream may send again (credit came, its piece was taken, or a 101 opened the pipe):
  // its producer resumes reading its source, up to sendable().
  virtual void onWritable(std::uint32_t stream) = 0;
  // Something dropped that is worth a log line: a frame for a stream never opened.
  virtual void onNotice(std::string_view) {}
};

class streamMux {
 public:
  streamMux(muxSettings settings, muxListener& listener);

  // One binary message from the peer. A failure means its framing is broken: the owner
  // closes the tunnel (close code 1002) and then calls tunnelLost(). Rules broken on one
  // stream reset only that stream, and are not failures.
  Result<void> receive(std::string_view message);

  // The server's side: opens a stream with a request head and, unless it asks to upgrade,
  // its first piece (at most sendable() of a new stream would allow).
  Result<std::uint32_t> open(const RequestHead& head, std::string body, bool end);
  // The client's side: the answer head, once, before any answer data; 101 only when the
  // request asked to upgrade.
  Result<void> answer(std::uint32_t stream, const AnswerHead& head, std::string body, bool end);
  Result<void> answer(std::uint32_t stream, std::int64_t status, const headerFields& header,
                      std::string body, bool end);
  // A piece of this end's direction, at most sendable() bytes; empty only with end.
  Result<void> send(std::uint32_t stream, std::string body, bool end);
  // Ends the stream at once for both ends; the listener hears nothing more of it.
  Result<void> reset(std::uint32_t stream, resetCode code, std::string_view reason);
  // The consumer has handed n more bytes of the peer's direction on to their destination.
  Result<void> drained(std::uint32_t stream, std::size_t n);
  // The connection is gone: every stream reported reset (cancel), nothing more to send.
  void tunnelLost(std::string_view reason);

  // Body bytes the stream may send now: 0 while it has no credit, has a piece waiting, or
  // may not send data yet.
  std::size_t sendable(std::uint32_t stream) const;
  // The next message to write, or none. Taking a stream's piece may report onWritable for
  // it before this returns.
  std::optional<outgoingFrame> nextFrame();

  // Streams open as this end sees them.
  std::size_t openStreams() const { return open_; }
  // Stream records kept, open or with frames still to write.
  std::size_t records() const { return streams_.size(); }
  std::size_t queuedBytes() const { return outbox_.bytes(); }
  // This end's credit for the stream, and what the peer may still send on it.
  std::int64_t credit(std::uint32_t stream) const;
  std::int64_t peerCredit(std::uint32_t stream) const;
  bool lost() const { return lost_; }

 private:
  struct state {
    bool open = true;           // neither ended both ways nor reset
    bool sendEnded = false;     // this end's direction
    bool recvEnded = false;     // the peer's direction
    bool answerHead = false;    // the answer head has been sent or received
    bool upgradeAsked = false;  // the request head carries Upgrade
    bool upgraded = false;      // a 101 answer head
    std::uint32_t sendCredit = 0;
    std::uint32_t recvCredit = 0;  // what the peer may still send
    std::uint32_t held = 0;        // delivered, not yet drained
    std::uint32_t ungranted = 0;   // drained, not yet granted
  };

  void onHead(const headFrame& f);
  void onData(const dataFrame& f);
  void onCredit(const creditFrame& f);
  void onReset(const resetFrame& f);

  // A live stream for a frame from the peer, or null when the frame is to be dropped.
  state* live(std::uint32_t stream, const char* kind);
  bool mayReceiveData(const state& s, std::size_t bytes) const;
  bool maySendData(const state& s) const;
  // Takes the peer's bytes into account: delivered, and the direction maybe ended.
  void received(std::uint32_t stream, state& s, std::size_t bytes, bool end);
  void sent(std::uint32_t stream, state& s, std::size_t bytes, bool end);
  // The peer broke the rules on this stream: reset it and tell the listener.
  void violation(std::uint32_t stream, std::string reason, bool tell = true);
  void closeIfDone(std::uint32_t stream, state& s);
  void forgetIfDone(std::uint32_t stream);
  Result<state*> local(std::uint32_t stream);
  void notifyIfWritable(std::uint32_t stream, bool wasSendable);

  muxSettings settings_;
  muxListener& listener_;
  std::unordered_map<std::uint32_t, state> streams_;
  streamOutbox outbox_;
  std::uint32_t lastId_ = 0;  // the highest id opened on this tunnel
  std::size_t open_ = 0;
  bool lost_ = false;
};

}  // namespace protocol::stream
