#pragma once

// The client's side of a tunnel switched to stream/1 (docs/protocol.md, section 4): each
// stream the server opens becomes a streamed exchange with the app, its request body fed as
// it arrives and its answer sent back piece by piece as credit allows.
//
// Everything runs on the session's loop thread: the binary messages are delivered there, the
// exchanges' sinks are called there, and the writes end there. So nothing here is locked;
// every entry point must be called on that thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "net/http/body_sink.h"
#include "net/http/http_client.h"
#include "net/url/url.h"
#include "pelorin/stats.h"
#include "protocol/stream_mux.h"

// The window this client grants the server for each stream's request body.
inline constexpr std::uint32_t clientStreamWindow = 256 * 1024;

// The client's hello when message is a server hello offering stream/1, else nothing (a
// hello that does not decode is one never sent). offer receives the server's hello.
std::optional<std::string> answerHello(std::string_view message, protocol::stream::Hello& offer);

class streamSide : public std::enable_shared_from_this<streamSide>,
                   private protocol::stream::muxListener {
 public:
  // What the side needs of the session, given as functions so that tests can stand in.
  struct wiring {
    // Starts a streamed exchange with the app (httpClient::start).
    std::function<std::shared_ptr<net::requestFlow>(net::httpRequest,
                                                    std::shared_ptr<net::answerSink>)>
        start;
    // Writes one binary message made of parts; done is called once with the outcome, perhaps
    // before write returns.
    std::function<void(std::vector<std::string>, std::function<void(const Result<void>&)>)> write;
    // Runs a task at the loop's next turn.
    std::function<void(std::function<void()>)> later;
  };

  // peerWindow: the window of the server's hello.
  static std::shared_ptr<streamSide> create(std::uint32_t peerWindow, net::url local,
                                            tunnelStats& stats, wiring w,
                                            std::size_t maxStreams = 1024);
  ~streamSide() override;
  streamSide(const streamSide&) = delete;
  streamSide& operator=(const streamSide&) = delete;

  // One binary message from the server. A failure means the server's framing is broken: the
  // session ends.
  Result<void> receive(std::string_view message);
  // The tunnel is gone: every exchange still running is cancelled.
  void tunnelLost(std::string_view reason);

  std::size_t openStreams() const { return streams_.size(); }
  // Bytes of answers held here because credit ran short, and frames queued to write.
  std::size_t keptBytes() const;
  std::size_t queuedBytes() const { return mux_.queuedBytes(); }

 private:
  struct sink;
  struct stream {
    std::shared_ptr<net::requestFlow> flow;
    std::chrono::steady_clock::time_point started;
    std::optional<protocol::headerFields> head;  // from the app, not yet sent on
    int status = 0;                              // the app's, with head
    bool headSent = false;
    bool upgradeAsked = false;
    bool upgraded = false;
    std::string kept;  // answer bytes waiting for credit, from keptAt on
    std::size_t keptAt = 0;
    bool answerEnded = false;  // the app's answer is complete; sent once kept is
    bool sendEnded = false;
    bool requestEnded = false;
    bool paused = false;
    bool latencyRecorded = false;
  };

  streamSide(std::uint32_t peerWindow, net::url local, tunnelStats& stats, wiring w,
             std::size_t maxStreams);

  void onRequest(std::uint32_t id, protocol::stream::RequestHead head, std::string_view body,
                 bool end) override;
  void onAnswer(std::uint32_t, protocol::stream::AnswerHead, std::string_view, bool) override {}
  void onData(std::uint32_t id, std::string_view body, bool end) override;
  void onReset(std::uint32_t id, protocol::stream::resetCode code, std::string_view reason,
               bool byPeer) override;
  void onWritable(std::uint32_t id) override;

  // From the app's exchange, through its sink.
  void appHead(std::uint32_t id, int status, const net::headFields& fields);
  void appPiece(std::uint32_t id, std::string_view bytes);
  void appEnd(std::uint32_t id);
  void appFailed(std::uint32_t id, const std::string& why);
  void bodyTaken(std::uint32_t id, std::size_t n);

  stream* find(std::uint32_t id);
  // Hands the app's head to the tunnel with what of the body has come so far.
  void sendHead(std::uint32_t id);
  // Sends what credit allows of the kept bytes, then the end; pauses or resumes the app.
  void sendKept(std::uint32_t id);
  // Resets the stream (failed) and ends the exchange; before the head that is an error.
  void failStream(std::uint32_t id, const std::string& why);
  void closeIfDone(std::uint32_t id);
  void finish(std::uint32_t id);
  // Hands queued frames to the writer, up to a couple of pieces' worth at a time.
  void pump();

  net::url local_;
  tunnelStats& stats_;
  wiring wiring_;
  std::size_t maxStreams_;
  std::uint32_t highestId_ = 0;  // of every request head seen
  protocol::stream::streamMux mux_;
  std::unordered_map<std::uint32_t, stream> streams_;
  std::size_t inWriter_ = 0;  // bytes of frames handed to the writer, not yet written
  bool pumping_ = false;
  bool writeFailed_ = false;
};
