#pragma once

// The server's end of the tunnel's stream extension, scripted by a test, over a connection of
// the test tunnel server: offers stream/1, reads the client's hello, opens streams and reads
// back what the client sends on them. A visitor that keeps up: answer bytes are granted back
// as they arrive. Every wait is bounded by its timeout.
//
//   scriptedStreamServer sp(server.accept(10s));
//   auto hello = sp.offer(5s);                      // the client's hello text
//   auto id = sp.open({"GET", "http", "a.example.com", "/", {}}, "", true);
//   const auto& got = sp.waitClosed(*id, 5s);       // got.head->Status, got.body

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "peers/tunnel_server.h"
#include "protocol/stream_mux.h"

namespace testing_support {

class scriptedStreamServer : private protocol::stream::muxListener {
 public:
  struct streamRecord {
    std::optional<protocol::stream::AnswerHead> head;
    std::string body;
    bool ended = false;
    std::optional<protocol::stream::resetCode> reset;
    std::string reason;
    int messages = 0;  // binary messages that carried the stream's head or data
    bool closed() const { return reset.has_value() || ended; }
  };

  explicit scriptedStreamServer(std::shared_ptr<tunnelPeer> peer,
                                std::uint32_t window = protocol::stream::defaultWindow);

  tunnelPeer& peer() { return *peer_; }
  protocol::stream::streamMux& mux() { return *mux_; }

  // Sends the server's hello; returns the text of the client's answer, or nullopt when the
  // next message is no hello or none comes in time.
  std::optional<std::string> offer(std::chrono::milliseconds timeout);

  // Opens a stream and writes what the mux queued.
  Result<std::uint32_t> open(const protocol::stream::RequestHead& head, std::string body, bool end);
  // Sends a whole request body as credit allows, reading the client's grants meanwhile.
  bool sendBody(std::uint32_t stream, std::string_view body, std::chrono::milliseconds timeout);
  // Writes every frame the mux has queued.
  void flush();

  // Reads the client's messages until the stream's answer has ended or it was reset.
  const streamRecord& waitClosed(std::uint32_t stream, std::chrono::milliseconds timeout);
  const streamRecord& record(std::uint32_t stream) { return streams_[stream]; }
  // Text messages that came while waiting for streams (base Responses on a switched tunnel).
  std::vector<std::string> texts;

 private:
  protocol::stream::muxListener& listener() { return *this; }
  // Reads one message from the client; false on timeout.
  bool readOne(std::chrono::milliseconds timeout);

  void onRequest(std::uint32_t, protocol::stream::RequestHead, std::string_view, bool) override {}
  void onAnswer(std::uint32_t stream, protocol::stream::AnswerHead head, std::string_view body,
                bool end) override;
  void onData(std::uint32_t stream, std::string_view body, bool end) override;
  void onReset(std::uint32_t stream, protocol::stream::resetCode code, std::string_view reason,
               bool byPeer) override;
  void onWritable(std::uint32_t) override {}

  std::shared_ptr<tunnelPeer> peer_;
  std::uint32_t window_;
  // Made again once the client has named its window.
  std::unique_ptr<protocol::stream::streamMux> mux_;
  std::map<std::uint32_t, streamRecord> streams_;
};

}  // namespace testing_support
