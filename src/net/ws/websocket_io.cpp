// The life of an open WebSocket connection: on its loop's thread it reads frames, hands each
// message to the handler and answers pings and close frames; its writer is in
// websocket_writer.cpp.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "base/error.h"
#include "net/ws/websocket_impl.h"

namespace net::websocket {

namespace {

std::string readErrorText(const error_code& ec) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    return closeErrorText(1006, "unexpected EOF");
  }
  return "read: " + ec.message();
}

}  // namespace

void connection::impl::pushMessage(receivedMessage m) {
  std::unique_lock lock(mu);
  if (!deliver) {
    messages.push_back(std::move(m));
    return;
  }
  // Messages from before deliverTo go first; usually there are none and this one goes on at
  // once.
  if (messages.empty()) {
    lock.unlock();
    handOn(std::move(m));
    return;
  }
  messages.push_back(std::move(m));
  lock.unlock();
  deliverQueued();
}

// Hands the queued messages on, here on the loop's thread, in the order they came.
void connection::impl::deliverQueued() {
  std::unique_lock lock(mu);
  std::deque<receivedMessage> ready;
  ready.swap(messages);
  lock.unlock();
  for (auto& each : ready) handOn(std::move(each));
  lock.lock();
  // The reading ended while they waited for the handler: it ends now, after them.
  if (endAfterQueued && messages.empty()) {
    if (!readErr) readErr = failure ? *failure : std::move(*endAfterQueued);
    endAfterQueued.reset();
    readable.notify_one();
  }
}

void connection::impl::handOn(receivedMessage m) {
  if (deliveryEnded) return;
  if (auto handed = deliver(m.kind, std::move(m.data)); !handed) {
    deliveryEnded = true;
    endRead(handed.error());
  }
}

void connection::impl::endRead(Error err) {
  std::lock_guard lock(mu);
  // Messages that came before are the handler's first (see deliverQueued).
  if (!messages.empty()) {
    if (!endAfterQueued) endAfterQueued = std::move(err);
    return;
  }
  if (!readErr) readErr = failure ? *failure : std::move(err);
  readable.notify_one();
}

awaitable<std::tuple<error_code, std::size_t>> connection::impl::readSome(asio::mutable_buffer b) {
  if (tls) co_return co_await stream->async_read_some(b, useTuple);
  co_return co_await socket().async_read_some(b, useTuple);
}

awaitable<void> connection::impl::readLoop() {
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    while (auto ev = reader.next()) {
      if (auto* m = std::get_if<dataMessage>(&*ev)) {
        if (onMessage) onMessage(m->payload.size());
        pushMessage(
            {m->op == opBinary ? messageKind::binary : messageKind::text, std::move(m->payload)});
        if (deliveryEnded) co_return;
        // Until there is a handler, hold no more than maxQueuedMessages.
        for (;;) {
          {
            std::lock_guard lock(mu);
            if (messages.size() < maxQueuedMessages) break;
          }
          if (failed) break;
          readResume.expires_at(steadyClock::time_point::max());
          co_await readResume.async_wait(useTuple);
        }
        if (failed) co_return;
      } else if (auto* p = std::get_if<pingFrame>(&*ev)) {
        queueReply(opPong, std::move(p->payload));
      } else if (auto* c = std::get_if<closeFrame>(&*ev)) {
        co_await awaitReply(queueReply(opClose, closePayload(c->code)));
        endRead(Error{closeErrorText(c->code.value_or(1005), c->reason)});
        co_return;
      } else {
        co_await awaitReply(queueReply(opClose, closePayload(1002)));
        endRead(Error{"websocket: " + std::get<violation>(*ev).reasons});
        co_return;
      }
    }
    auto [ec, n] = co_await readSome(asio::buffer(chunk));
    if (ec) {
      endRead(Error{readErrorText(ec)});
      co_return;
    }
    reader.feed(std::string_view(chunk.data(), n));
  }
}

// Ends everything on the loop's thread: closes the socket and fails the messages being
// written, every queued message and the reading (unless it has already ended).
void connection::impl::failConnection(Error err) {
  if (failed) return;
  failed = true;
  std::vector<std::shared_ptr<writeRequest>> uncorked;
  uncorked.swap(corked);
  {
    std::unique_lock lock(mu);
    if (!failure) failure = std::move(err);
    err = *failure;
    // This thread held the sending side for them.
    if (!uncorked.empty()) sender = sendingSide::idle;
    // A writer sending from its own thread finishes first: the socket must not close (and its
    // number be reused) under that write. Its write never blocks.
    callerDone.wait(lock, [&] {
      return sender != sendingSide::caller && sender != sendingSide::callerThenLoop;
    });
  }
  error_code ignored;
  socket().close(ignored);
  writeSignal.cancel();
  writeDeadline.cancel();
  readResume.cancel();
  for (auto& r : replies) r->doneSignal.cancel();
  // Kept in `active` until the write loop has seen its write end.
  for (auto& w : active) w->finish(std::unexpected(err));
  std::deque<std::shared_ptr<writeRequest>> waiting;
  {
    std::lock_guard lock(mu);
    waiting.swap(writes);
    if (!readErr) readErr = err;
    readable.notify_one();
  }
  for (auto& w : uncorked) w->finish(std::unexpected(err));
  for (auto& w : waiting) w->finish(std::unexpected(err));
}

void connection::impl::start() {
  // Writers may send from their own threads on a plain socket; a TLS stream is not theirs.
  if (!tls) fd = socket().native_handle();
  // An exception that escapes a loop ends the connection with its text, like a failed read
  // or write: awaitEnd learns of it and nothing is left waiting.
  asio::co_spawn(io, readLoop(), [this](std::exception_ptr e) {
    if (e) failConnection(Error{"websocket: read: " + exceptionText(e)});
  });
  asio::co_spawn(io, writeLoop(), [this](std::exception_ptr e) {
    if (e) failConnection(Error{"websocket: write: " + exceptionText(e)});
  });
  // An exception that escapes any other handler on the loop ends the connection too.
  loop->onFault([this](const std::string& what) { failConnection(Error{"websocket: " + what}); });
}

connection::connection(std::unique_ptr<impl> p) : impl_(std::move(p)) {}

connection::~connection() {
  close();
}

void connection::deliverTo(std::function<Result<void>(messageKind, std::string)> handler) {
  std::lock_guard lock(impl_->mu);
  impl_->deliver = std::move(handler);
  // Whatever came before is handed on, in order, on the loop's thread; reading resumes.
  asio::post(impl_->io, [p = impl_.get()] {
    p->readResume.cancel();
    p->deliverQueued();
  });
}

Error connection::awaitEnd() {
  std::unique_lock lock(impl_->mu);
  impl_->readable.wait(lock, [&] { return impl_->readErr.has_value(); });
  return *impl_->readErr;
}

void connection::close() {
  std::deque<std::shared_ptr<writeRequest>> waiting;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
    waiting.swap(impl_->writes);
  }
  // Writes still waiting for their turn fail now, whatever the loop's thread is doing.
  for (auto& w : waiting) w->finish(fail("write: use of closed connection"));
  asio::post(impl_->io,
             [p = impl_.get()] { p->failConnection(Error{"use of closed connection"}); });
  // The handler may hold this connection: let it go, or neither would ever be freed.
  std::function<Result<void>(messageKind, std::string)> handler;
  std::lock_guard lock(impl_->mu);
  handler.swap(impl_->deliver);
}

}  // namespace net::websocket
