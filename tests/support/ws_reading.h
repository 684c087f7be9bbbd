#pragma once

// A test's side of a WebSocket connection: messages read one at a time, and messages written
// with a wait for their outcome, as the session never does (it hands messages to a handler and
// writes without waiting).

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "net/ws/websocket.h"

namespace testing_support {

class wsInbox {
 public:
  struct message {
    net::websocket::messageKind kind;
    std::string data;
  };

  // Takes the connection's messages from now on (deliverTo).
  explicit wsInbox(std::shared_ptr<net::websocket::connection> conn);
  // Closes the connection, so that its reading ends.
  ~wsInbox();
  wsInbox(const wsInbox&) = delete;
  wsInbox& operator=(const wsInbox&) = delete;

  // The next data message, text or binary alike; once the reading has ended, its error, every
  // time. Waits at most 60 s (then fails with "no message within 60 s").
  Result<std::string> next();
  // The same, with the message's kind.
  Result<message> nextMessage();
  // Whether the reading has ended (next then gives its error once the messages are read).
  bool ended();

 private:
  std::shared_ptr<net::websocket::connection> conn_;
  base::mutex mu_;
  base::condition changed_;
  std::deque<message> messages_ GUARDED_BY(mu_);
  std::optional<Error> ended_ GUARDED_BY(mu_);
  std::thread waiter_;  // waits for the reading's end
};

// Writes one text message and waits for its outcome.
Result<void> writeAndWait(net::websocket::connection& conn, std::string payload,
                          std::chrono::steady_clock::duration limit);
Result<void> writeAndWait(net::websocket::connection& conn, std::vector<std::string> parts,
                          std::chrono::steady_clock::duration limit);

}  // namespace testing_support
