/*
 * Turns a connection's callbacks into blocking calls. The message handler fills a queue and a
 * waiting thread records the final error, both under one mutex and signalling one condition, on
 * which nextMessage sleeps. writeAndWait likewise holds its caller until the write's callback has
 * run.
 */
#include "support/ws_reading.h"

#include "base/wake_flag.h"

namespace testing_support {

wsInbox::wsInbox(std::shared_ptr<net::websocket::connection> conn) : conn_(std::move(conn)) {
  conn_->deliverTo([this](net::websocket::messageKind kind, std::string m) -> Result<void> {
    base::lock lock(mu_);
    messages_.push_back({kind, std::move(m)});
    changed_.notifyOne();
    return {};
  });
  waiter_ = std::thread([this] {
    Error end = conn_->awaitEnd();
    base::lock lock(mu_);
    ended_ = std::move(end);
    changed_.notifyOne();
  });
}

wsInbox::~wsInbox() {
  // Closing ends the reading and so lets awaitEnd return; a join before it could wait for ever.
  conn_->close();
  waiter_.join();
}

Result<std::string> wsInbox::next() {
  auto m = nextMessage();
  if (!m) return std::unexpected(m.error());
  return std::move(m->data);
}

Result<wsInbox::message> wsInbox::nextMessage() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  base::lock lock(mu_);
  while (messages_.empty() && !ended_) {
    if (!changed_.waitUntil(mu_, until)) break;
  }
  // Queued messages go out before the error, so nothing received ahead of the end is lost.
  if (!messages_.empty()) {
    message m = std::move(messages_.front());
    messages_.pop_front();
    return m;
  }
  if (ended_) return std::unexpected(*ended_);
  return fail("no message within 60 s");
}

bool wsInbox::ended() {
  base::lock lock(mu_);
  return ended_.has_value();
}

Result<void> writeAndWait(net::websocket::connection& conn, std::vector<std::string> parts,
                          std::chrono::steady_clock::duration limit) {
  // The callback refers to these locals, so the function must not return before it has run.
  Result<void> outcome;
  wakeFlag written;
  conn.writeText(std::move(parts), limit, [&](const Result<void>& r) {
    outcome = r;
    written.raise();
  });
  written.wait();
  return outcome;
}

Result<void> writeAndWait(net::websocket::connection& conn, std::string payload,
                          std::chrono::steady_clock::duration limit) {
  std::vector<std::string> parts;
  parts.push_back(std::move(payload));
  return writeAndWait(conn, std::move(parts), limit);
}

}  // namespace testing_support
