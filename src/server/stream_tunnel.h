#pragma once

// The streams of one switched tunnel on the server's side: the stream multiplexer and, for
// each open stream, the visitor it belongs to. No I/O and no threads: the tunnel session
// calls it on its thread, writes what nextFrame() gives, and hears nothing back but through
// the visitors.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "protocol/stream_mux.h"
#include "server/tunnels.h"

namespace server {

class streamTunnel : protocol::stream::muxListener {
 public:
  using logFn = std::function<void(std::string_view)>;
  // serverWindow: what this end takes in per stream; clientWindow: the client's hello.
  streamTunnel(std::uint32_t serverWindow, std::uint32_t clientWindow, logFn log);

  // One binary message from the client. A failure: its framing is broken; the caller closes
  // the tunnel (1002) and calls lost().
  Result<void> receive(std::string_view message);

  void open(protocol::stream::RequestHead head, std::string first, bool end,
            std::shared_ptr<streamVisitor> v);
  void send(std::uint32_t id, std::string piece, bool end);
  void reset(std::uint32_t id, protocol::stream::resetCode code, std::string_view reason);
  void drained(std::uint32_t id, std::size_t n);
  // The tunnel is gone: every visitor still waiting hears a reset.
  void lost(std::string_view reason);

  std::optional<protocol::stream::outgoingFrame> nextFrame() { return mux_.nextFrame(); }
  std::size_t openStreams() const { return visitors_.size(); }

 private:
  struct entry {
    std::shared_ptr<streamVisitor> visitor;
    bool upgrade = false;   // the request asked to upgrade
    bool sentEnd = false;   // the request direction has ended
    bool heardEnd = false;  // the answer direction has ended
  };

  void onRequest(std::uint32_t, protocol::stream::RequestHead, std::string_view, bool) override {}
  void onAnswer(std::uint32_t stream, protocol::stream::AnswerHead head, std::string_view body,
                bool end) override;
  void onData(std::uint32_t stream, std::string_view body, bool end) override;
  void onReset(std::uint32_t stream, protocol::stream::resetCode code, std::string_view reason,
               bool byPeer) override;
  void onWritable(std::uint32_t stream) override;
  void onNotice(std::string_view text) override { log_(text); }

  // Both directions have ended: the stream is done and its visitor let go.
  void forgetIfDone(std::uint32_t stream);

  logFn log_;
  std::unordered_map<std::uint32_t, entry> visitors_;
  bool lost_ = false;
  protocol::stream::streamMux mux_;
};

}  // namespace server
