#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "protocol/messages.h"
#include "protocol/stream_frames.h"
#include "protocol/stream_heads.h"
#include "server/body_budget.h"
#include "server/tokens.h"

namespace boost::asio {
class io_context;
}

namespace server {

// Why an answer that came was not read whole.
enum class answerDropped {
  no,
  tooLarge,  // the message was larger than a tunnel client may send
  noMemory,  // the budget for bodies had no room for it
};

// How one forwarded request ended on the tunnel side.
struct tunnelAnswer {
  bool answered = false;  // false: the tunnel ended before an answer came
  protocol::Response response;
  std::string unusable;  // not empty: the answer came but could not be read, and why
  answerDropped dropped = answerDropped::no;
  bodyHold hold;  // the budget the answer's body takes, until it is written
};
// An answer that came but was thrown away unread, and why.
inline tunnelAnswer droppedAnswer(answerDropped why) {
  tunnelAnswer a;
  a.answered = true;
  a.dropped = why;
  return a;
}
using answerHandler = std::move_only_function<void(tunnelAnswer)>;

// The visitor's half of one streamed exchange, as a tunnel sees it. The tunnel calls it on its
// own thread, in the order things happened; an implementation posts to the visitor's thread.
class streamVisitor {
 public:
  virtual ~streamVisitor() = default;
  // The request head went out as stream id; n more body bytes may follow now.
  virtual void opened(std::uint32_t id, std::size_t n) = 0;
  // The stream could not be opened; the visitor gets status and text.
  virtual void refused(int status, std::string text) = 0;
  // n body bytes may go now (credit came, or the last piece went out).
  virtual void writable(std::size_t n) = 0;
  virtual void answer(protocol::stream::AnswerHead head, std::string body, bool end) = 0;
  virtual void data(std::string body, bool end) = 0;
  // The stream is gone: the client reset it, or broke its rules (protocol), or the tunnel ended
  // (tunnelGone). Nothing more comes.
  virtual void reset(protocol::stream::resetCode code, std::string reason, bool tunnelGone) = 0;
};

// One connected tunnel client as the public side sees it: a queue of messages to it and the
// requests waiting for its answers. Thread-safe.
class tunnel {
 public:
  explicit tunnel(std::string subdomain) : subdomain_(std::move(subdomain)) {}
  virtual ~tunnel() = default;
  tunnel(const tunnel&) = delete;
  tunnel& operator=(const tunnel&) = delete;

  const std::string& subdomain() const { return subdomain_; }
  // The io_context whose thread does the tunnel's work; a visitor's connection does best to
  // be there too. nullptr: none in particular.
  virtual boost::asio::io_context* home() const { return nullptr; }

  // The token the client was let in with (as its digest) and the visitor rules of its line
  // then. Set once, before the tunnel is claimed.
  void admit(const tokenSet::digest& token, std::shared_ptr<const visitorRules> rules) {
    token_ = token;
    admittedRules_ = std::move(rules);
  }
  // The visitor rules in force now: those of the tokens file as loaded, or those the tunnel
  // was let in with when no line of it allows the tunnel any more. nullptr: anyone may visit.
  std::shared_ptr<const visitorRules> visitorRulesIn(const tokenSet& tokens) const {
    auto now = tokens.rulesFor(token_, subdomain_);
    return now ? *now : admittedRules_;
  }

  // Queues one message for the client. Dropped when the tunnel has ended.
  virtual void send(std::shared_ptr<const std::string> message) = 0;
  // Closes the connection with 1001 (going away) once queued messages are written.
  virtual void goAway() = 0;
  // The visitor of request id has gone and whoever called take(id) gave up on it: its
  // message (as given to send, or null), if still queued, is not sent. A transport that
  // carries the exchange in parts ends it here.
  virtual void abandon(const std::string& id, std::shared_ptr<const std::string> message) = 0;

  // Whether the client took the stream extension: every new exchange is then a stream.
  bool streaming() const { return streaming_.load(std::memory_order_acquire); }
  // The window of the client's hello: the first piece of a request may be this large.
  std::uint32_t streamWindow() const { return clientWindow_.load(std::memory_order_relaxed); }
  // Stream operations, once streaming: each is carried out on the tunnel's thread. A visitor
  // hears of the stream through v, until its end or a reset. The reset of a stream the
  // visitor gave up on is not told back. A tunnel without streams refuses every one.
  virtual void openStream(protocol::stream::RequestHead head, std::string first, bool end,
                          std::shared_ptr<streamVisitor> v);
  virtual void streamSend(std::uint32_t, std::string, bool) {}
  virtual void streamReset(std::uint32_t, protocol::stream::resetCode, std::string) {}
  // n bytes of the answer have been written to the visitor: credit for as many.
  virtual void streamDrained(std::uint32_t, std::size_t) {}

  // Registers the handler for the answer to id. False when the tunnel has already ended.
  bool expect(const std::string& id, answerHandler h);
  // Removes and returns the handler waiting for id: the caller now owns the request's end.
  // nullopt when nobody waits (unknown id, already answered, or given up).
  std::optional<answerHandler> take(const std::string& id);
  // Whether a handler waits for id: an answer nobody waits for need not be read.
  bool waitsFor(const std::string& id) const;
  // Ends the tunnel for the public side: no more requests; every waiting handler is called
  // with answered = false.
  void endPending();
  std::size_t pendingCount() const;

 protected:
  // The client's hello named the extension: from now on exchanges are streams.
  void switchToStreams(std::uint32_t clientWindow) {
    clientWindow_.store(clientWindow, std::memory_order_relaxed);
    streaming_.store(true, std::memory_order_release);
  }

 private:
  const std::string subdomain_;
  std::atomic<bool> streaming_{false};
  std::atomic<std::uint32_t> clientWindow_{protocol::stream::defaultWindow};
  tokenSet::digest token_{};
  std::shared_ptr<const visitorRules> admittedRules_;
  mutable base::mutex mu_;
  bool ended_ GUARDED_BY(mu_) = false;
  std::map<std::string, answerHandler> pending_ GUARDED_BY(mu_);
};

// The tunnels online, by subdomain. Thread-safe.
class tunnelRegistry {
 public:
  // Takes the subdomain for t; false when another tunnel holds it.
  bool claim(const std::shared_ptr<tunnel>& t);
  // Gives the subdomain back if t still holds it.
  void release(const tunnel& t);
  std::shared_ptr<tunnel> find(const std::string& subdomain) const;
  std::vector<std::shared_ptr<tunnel>> all() const;
  std::size_t size() const;

 private:
  mutable base::mutex mu_;
  std::map<std::string, std::shared_ptr<tunnel>, std::less<>> bySubdomain_ GUARDED_BY(mu_);
};

}  // namespace server
