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
  // Messages from before deliverTo go first; usually there are none and this one goes on at
  // once.
  if (deliver && messages.empty()) {
    handOn(std::move(m));
    return;
  }
  messages.push_back(std::move(m));
  if (deliver) deliverQueued();
}

// Hands the queued messages on, in the order they came.
void connection::impl::deliverQueued() {
  std::deque<receivedMessage> ready;
  ready.swap(messages);
  for (auto& each : ready) handOn(std::move(each));
  // The reading ended while they waited for the handler: it ends now, after them.
  if (endAfterQueued && messages.empty()) {
    Error err = std::move(*endAfterQueued);
    endAfterQueued.reset();
    endRead(std::move(err));
  }
}

void connection::impl::handOn(receivedMessage m) {
  if (deliveryEnded || !deliver) return;
  if (auto handed = deliver(m.kind, std::move(m.data)); !handed) {
    deliveryEnded = true;
    endRead(handed.error());
  }
}

void connection::impl::endRead(Error err) {
  // Messages that came before are the handler's first (see deliverQueued).
  if (!messages.empty()) {
    if (!endAfterQueued) endAfterQueued = std::move(err);
    return;
  }
  base::lock lock(mu);
  if (!readErr) readErr = link == linkState::failed ? failure : std::move(err);
  readable.notifyOne();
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
        while (messages.size() >= maxQueuedMessages) {
          if (link == linkState::failed) break;
          readResume.expires_at(steadyClock::time_point::max());
          co_await readResume.async_wait(useTuple);
        }
        if (link == linkState::failed) co_return;
      } else if (auto* p = std::get_if<pingFrame>(&*ev)) {
        out->queueReply(opPong, std::move(p->payload));
      } else if (auto* c = std::get_if<closeFrame>(&*ev)) {
        co_await out->awaitReply(out->queueReply(opClose, closePayload(c->code)));
        endRead(Error{closeErrorText(c->code.value_or(1005), c->reason)});
        co_return;
      } else {
        co_await out->awaitReply(out->queueReply(opClose, closePayload(1002)));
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
  if (link == linkState::failed) return;
  link = linkState::failed;
  failure = std::move(err);
  error_code ignored;
  socket().close(ignored);
  readResume.cancel();
  out->fail(failure);
  {
    base::lock lock(mu);
    if (!readErr) readErr = failure;
    readable.notifyOne();
  }
  // The handler may hold this connection: let it go, or neither would ever be freed.
  auto released = std::move(deliver);
  deliver = nullptr;
}

void connection::impl::start() {
  link = linkState::open;
  out.emplace(
      io, *stream, tls, [this](Error err) { failConnection(std::move(err)); }, moreWritesMayFollow);
  // An exception that escapes the reading ends the connection with its text, like a failed
  // read or write: awaitEnd learns of it and nothing is left waiting.
  asio::co_spawn(io, readLoop(), [this](std::exception_ptr e) {
    if (e) failConnection(Error{"websocket: read: " + exceptionText(e)});
  });
  // An exception that escapes any other handler on the loop ends the connection too.
  loop->onFault([this](const std::string& what) { failConnection(Error{"websocket: " + what}); });
}

connection::connection(std::unique_ptr<impl> p) : impl_(std::move(p)) {}

connection::~connection() {
  close();
}

void connection::deliverTo(std::function<Result<void>(messageKind, std::string)> handler) {
  // Whatever came before is handed on, in order, on the loop's thread; reading resumes.
  asio::post(impl_->io, [p = impl_.get(), h = std::move(handler)]() mutable {
    if (p->link == linkState::failed) return;  // nothing more comes; h goes here
    p->deliver = std::move(h);
    p->readResume.cancel();
    p->deliverQueued();
  });
}

Error connection::awaitEnd() {
  base::lock lock(impl_->mu);
  while (!impl_->readErr) impl_->readable.wait(impl_->mu);
  return *impl_->readErr;
}

void connection::close() {
  // Writes still waiting for their turn fail now, whatever the loop's thread is doing.
  if (!impl_->out || !impl_->out->refuse(Error{"write: use of closed connection"})) return;
  asio::post(impl_->io,
             [p = impl_.get()] { p->failConnection(Error{"use of closed connection"}); });
}

}  // namespace net::websocket
