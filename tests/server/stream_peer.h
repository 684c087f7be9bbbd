#pragma once

// A scripted tunnel client that speaks stream/1, built on the stream multiplexer: it plays
// the client and its app at once, answering each stream as a test tells it. Single-threaded:
// nothing moves unless the test pumps it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/stream_mux.h"
#include "server/server_harness.h"

namespace server_tests {

class streamPeer : public protocol::stream::muxListener {
 public:
  // What the peer has seen of one stream.
  struct seen {
    protocol::stream::RequestHead head;
    bool headEnded = false;  // the head frame had the end flag
    int messages = 0;        // stream messages received for it, the head's included
    std::string body;        // the request direction's bytes
    bool ended = false;
    std::optional<protocol::stream::resetCode> reset;
    std::string resetReason;
  };

  // Connects as subdomain; hello: what it answers the server's offer with (none: nothing).
  streamPeer(const serverProcess& server, std::string_view token, std::string_view subdomain,
             std::uint32_t window = protocol::stream::defaultWindow,
             std::optional<std::string> hello = std::nullopt);

  fakeTunnelClient& socket() { return ws_; }
  // The server's offer, as it came.
  const std::string& offer() const { return offer_; }
  std::uint32_t serverWindow() const { return serverWindow_; }

  // Moves messages both ways until done() holds or the time is up. False on the time or the
  // tunnel's end (closeCode() of socket() tells which).
  bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s);
  // Pumps for the given time, whatever comes.
  void pumpFor(std::chrono::milliseconds d);
  // Waits for the next stream the server opens; 0 when none came.
  std::uint32_t nextStream(std::chrono::milliseconds timeout = 10s);

  seen& stream(std::uint32_t id) { return streams_[id]; }
  std::vector<std::string>& texts() { return texts_; }  // text messages after the offer
  protocol::stream::streamMux& mux() { return *mux_; }
  // Grant credit for the request direction as soon as bytes arrive (the default) or not.
  void autoDrain(bool on) { autoDrain_ = on; }
  // Whether a frame of the server went over the credit or broke a rule (a reset by this end).
  int violations() const { return violations_; }

  // Actions; each writes what it queued.
  void answer(std::uint32_t id, int status, protocol::HeaderMap header, std::string body, bool end);
  void send(std::uint32_t id, std::string body, bool end);
  // Sends body from offset at as credit allows, pumping meanwhile, until all is sent or the
  // time is up; the end flag goes with the last piece. Returns the offset reached.
  std::size_t sendAll(std::uint32_t id, const std::string& body, bool end, std::size_t at = 0,
                      std::chrono::milliseconds timeout = 30s);
  void reset(std::uint32_t id, protocol::stream::resetCode code, std::string_view reason);
  void flush();

 private:
  void onRequest(std::uint32_t stream, protocol::stream::RequestHead head, std::string_view body,
                 bool end) override;
  void onAnswer(std::uint32_t, protocol::stream::AnswerHead, std::string_view, bool) override {}
  void onData(std::uint32_t stream, std::string_view body, bool end) override;
  void onReset(std::uint32_t stream, protocol::stream::resetCode code, std::string_view reason,
               bool byPeer) override;
  void onWritable(std::uint32_t) override {}

  bool pumpOnce(std::chrono::milliseconds wait);

  fakeTunnelClient ws_;
  std::string offer_;
  std::uint32_t serverWindow_ = 0;
  std::map<std::uint32_t, seen> streams_;
  std::vector<std::uint32_t> opened_;
  std::size_t taken_ = 0;
  std::vector<std::string> texts_;
  bool autoDrain_ = true;
  int violations_ = 0;
  std::optional<protocol::stream::streamMux> mux_;
};

}  // namespace server_tests
