// The life of an open WebSocket connection: on its loop's thread it reads frames and writes
// messages and control replies; readers and writers on other threads hand it work and wait
// each on a wake-up of its own.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "base/wake_flag.h"
#include "net/websocket_impl.h"

namespace net::websocket {

namespace {

std::string readErrorText(const error_code& ec) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    return closeErrorText(1006, "unexpected EOF");
  }
  return "read: " + ec.message();
}

// What an escaped exception says, for the error that ends the connection.
std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

std::shared_ptr<controlReply> connection::impl::queueReply(std::uint8_t op, std::string payload) {
  std::string frame;
  appendFrame(frame, true, op, payload, newMaskKey());
  auto r = std::make_shared<controlReply>(io, std::move(frame));
  replies.push_back(r);
  wakeWriter();
  return r;
}

awaitable<void> connection::impl::awaitReply(std::shared_ptr<controlReply> r) {
  if (r->done || failed) co_return;
  r->doneSignal.expires_at(r->deadline);
  co_await r->doneSignal.async_wait(useTuple);
}

void connection::impl::pushMessage(std::string m) {
  std::unique_lock lock(mu);
  if (!deliver) {
    messages.push_back(std::move(m));
    readable.notify_one();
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

// Hands the queued messages on, here on the I/O thread, in the order they came.
void connection::impl::deliverQueued() {
  std::unique_lock lock(mu);
  std::deque<std::string> ready;
  ready.swap(messages);
  lock.unlock();
  for (auto& each : ready) handOn(std::move(each));
}

void connection::impl::handOn(std::string m) {
  if (deliveryEnded) return;
  if (auto handed = deliver(std::move(m)); !handed) {
    deliveryEnded = true;
    endRead(handed.error());
  }
}

void connection::impl::endRead(Error err) {
  std::lock_guard lock(mu);
  if (!readErr) readErr = failure ? *failure : std::move(err);
  readable.notify_one();
}

awaitable<std::tuple<error_code, std::size_t>> connection::impl::readSome(asio::mutable_buffer b) {
  if (tls) co_return co_await stream->async_read_some(b, useTuple);
  co_return co_await socket().async_read_some(b, useTuple);
}

awaitable<std::tuple<error_code, std::size_t>> connection::impl::writeAll(asio::const_buffer b) {
  if (tls) co_return co_await asio::async_write(*stream, b, useTuple);
  co_return co_await asio::async_write(socket(), b, useTuple);
}

awaitable<std::tuple<error_code, std::size_t>> connection::impl::writeAll(
    const std::vector<asio::const_buffer>& b) {
  if (!tls) co_return co_await asio::async_write(socket(), b, useTuple);
  joined.clear();
  for (const auto& x : b) joined.append(static_cast<const char*>(x.data()), x.size());
  co_return co_await asio::async_write(*stream, asio::buffer(joined), useTuple);
}

awaitable<void> connection::impl::readLoop() {
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    while (auto ev = reader.next()) {
      if (auto* m = std::get_if<dataMessage>(&*ev)) {
        if (onMessage) onMessage(m->payload.size());
        pushMessage(std::move(m->payload));
        if (deliveryEnded) co_return;
        // Let the reader catch up before taking in more.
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

// Moves the writers' messages to the I/O side, in the order they came. Returns whether the
// write loop has anything to write now; if not, it sleeps until woken.
bool connection::impl::takeWrites() {
  std::lock_guard lock(mu);
  if (callerWriting) {
    loopWaitsForCaller = true;
    writerAsleep = true;
    return false;
  }
  writerAsleep = false;
  while (!writes.empty()) {
    writes.front()->seq = nextSeq++;
    active.push_back(std::move(writes.front()));
    writes.pop_front();
  }
  if (active.empty() && replies.empty()) {
    writerAsleep = true;
    return false;
  }
  return true;
}

std::size_t connection::impl::frameMore(writeRequest& req, std::vector<asio::const_buffer>& out,
                                        char (*heads)[maxFrameHead], const maskKey* keys,
                                        std::size_t frames) {
  while (!req.allFramed && frames < maxBatchFrames) {
    std::size_t n = std::min(maxFramePayload, req.size - req.framed);
    bool last = req.framed + n == req.size;
    maskKey key = keys[frames];
    std::size_t headSize =
        writeFrameHead(heads[frames], last, req.framed == 0 ? opText : opContinuation, n, key);
    out.emplace_back(heads[frames], headSize);
    ++frames;
    // The frame's payload, from as many parts as it spans.
    for (std::size_t done = 0; done < n;) {
      std::string& part = req.parts[req.part];
      std::size_t take = std::min(n - done, part.size() - req.partOffset);
      char* at = part.data() + req.partOffset;
      applyMask(at, take, key, done);
      if (take > 0) out.emplace_back(at, take);
      done += take;
      req.partOffset += take;
      if (req.partOffset == part.size()) {
        ++req.part;
        req.partOffset = 0;
      }
    }
    req.framed += n;
    req.allFramed = last;
  }
  return frames;
}

// Frames what comes next of the active messages, whole messages one after the other, into at
// most maxBatchFrames frames: each frame's head in heads, its payload masked in place where
// it lies. A message's turn, and so its deadline, begins with its first frame.
void connection::impl::frameBatch(std::vector<asio::const_buffer>& out,
                                  char (*heads)[maxFrameHead]) {
  out.clear();
  maskKey keys[maxBatchFrames];
  newMaskKeys(keys, maxBatchFrames);
  std::size_t frames = 0;
  for (auto& req : active) {
    if (!req->started) {
      req->started = true;
      req->deadline = steadyClock::now() + req->limit;
    }
    frames = frameMore(*req, out, heads, keys, frames);
    if (frames == maxBatchFrames) break;
  }
}

// Ends the messages whose frames have all been written.
void connection::impl::finishWritten() {
  while (!active.empty() && active.front()->allFramed) {
    active.front()->finish(Result<void>{});
    active.pop_front();
  }
}

awaitable<void> connection::impl::writeLoop() {
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(4 * maxBatchFrames);
  char heads[maxBatchFrames][maxFrameHead];
  std::uint64_t deadlineFor = ~std::uint64_t{0};  // the message the deadline timer watches
  // The oldest unfinished message is the one whose time can run out first.
  auto watchDeadline = [&] {
    auto& front = *active.front();
    if (front.seq == deadlineFor) return;
    deadlineFor = front.seq;
    writeDeadline.expires_at(front.deadline);
    writeDeadline.async_wait([this, seq = front.seq](error_code ec) {
      if (ec || failed || active.empty() || active.front()->seq != seq) return;
      failConnection(Error{"write: i/o timeout"});
    });
  };
  while (!failed) {
    if (!takeWrites()) {
      if (deadlineFor != ~std::uint64_t{0}) {
        writeDeadline.cancel();
        deadlineFor = ~std::uint64_t{0};
      }
      writeSignal.expires_at(steadyClock::time_point::max());
      co_await writeSignal.async_wait(useTuple);
      continue;
    }
    // What a writer's own thread framed but could not send may end inside a frame: it goes
    // before anything else.
    if (!active.empty() && !active.front()->unwritten.empty()) {
      watchDeadline();
      auto [ec, n] = co_await writeAll(asio::buffer(active.front()->unwritten));
      if (failed) break;
      if (ec) {
        failConnection(Error{"write: " + ec.message()});
        break;
      }
      std::string().swap(active.front()->unwritten);
      finishWritten();
      continue;
    }
    if (!replies.empty()) {
      auto r = replies.front();
      replies.pop_front();
      if (steadyClock::now() <= r->deadline) {
        auto [ec, n] = co_await writeAll(asio::buffer(r->frame));
        if (ec && !failed) failConnection(Error{"write: " + ec.message()});
      }
      r->done = true;
      r->doneSignal.cancel();
      continue;
    }
    frameBatch(buffers, heads);
    watchDeadline();
    auto [ec, written] = co_await writeAll(buffers);
    if (failed) break;
    if (ec) {
      failConnection(Error{"write: " + ec.message()});
      break;
    }
    finishWritten();
  }
  // Every message here has been ended by failConnection; their buffers are no longer in use.
  active.clear();
}

// Ends everything on the I/O thread: closes the socket and fails the messages being written,
// every queued message and the reading (unless it has already ended).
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
    if (!uncorked.empty()) callerWriting = false;
    // A writer sending from its own thread finishes first: the socket must not close (and its
    // number be reused) under that write. Its write never blocks.
    callerDone.wait(lock, [&] { return !callerWriting; });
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
  // or write: the reader learns of it and nothing is left waiting.
  asio::co_spawn(io, readLoop(), [this](std::exception_ptr e) {
    if (e) failConnection(Error{"websocket: read: " + describe(e)});
  });
  asio::co_spawn(io, writeLoop(), [this](std::exception_ptr e) {
    if (e) failConnection(Error{"websocket: write: " + describe(e)});
  });
  // An exception that escapes any other handler on the loop ends the connection too.
  loop->onFault([this](const std::string& what) { failConnection(Error{"websocket: " + what}); });
}

connection::connection(std::unique_ptr<impl> p) : impl_(std::move(p)) {}

connection::~connection() {
  close();
}

Result<std::string> connection::readMessage() {
  std::unique_lock lock(impl_->mu);
  impl_->readable.wait(lock, [&] { return !impl_->messages.empty() || impl_->readErr; });
  if (impl_->messages.empty()) return std::unexpected(*impl_->readErr);
  std::string m = std::move(impl_->messages.front());
  impl_->messages.pop_front();
  bool resume = impl_->messages.size() + 1 == maxQueuedMessages;
  lock.unlock();
  if (resume) asio::post(impl_->io, [p = impl_.get()] { p->readResume.cancel(); });
  return m;
}

namespace {

std::shared_ptr<writeRequest> newWrite(std::vector<std::string> parts,
                                       std::chrono::steady_clock::duration limit) {
  auto req = std::make_shared<writeRequest>();
  for (const auto& p : parts) req->size += p.size();
  req->parts = std::move(parts);
  if (req->parts.empty()) req->parts.emplace_back();
  req->limit = limit;
  return req;
}

}  // namespace

Result<void> connection::writeText(std::vector<std::string> parts,
                                   std::chrono::steady_clock::duration limit) {
  Result<void> outcome;
  wakeFlag written;
  auto req = newWrite(std::move(parts), limit);
  req->done = [&](const Result<void>& r) {
    outcome = r;
    written.raise();
  };
  impl_->submit(req);
  written.wait();
  // Usually the last reference: the message's memory is freed here, on the writer's thread.
  req.reset();
  return outcome;
}

void connection::writeText(std::vector<std::string> parts,
                           std::chrono::steady_clock::duration limit,
                           std::function<void(const Result<void>&)> done) {
  auto req = newWrite(std::move(parts), limit);
  req->done = std::move(done);
  impl_->submit(std::move(req));
}

void connection::impl::submit(std::shared_ptr<writeRequest> req) {
  bool direct = false;
  bool onLoop = fd >= 0 && io.get_executor().running_in_this_thread();
  {
    std::unique_lock lock(mu);
    Result<void> refused;
    if (failure) {
      refused = std::unexpected(*failure);
    } else if (closed) {
      refused = fail("write: use of closed connection");
    }
    if (!refused) {
      lock.unlock();
      req->finish(refused);
      return;
    }
    if (onLoop && !corked.empty()) {
      corked.push_back(std::move(req));
      return;
    }
    // Nobody is writing and nobody waits: the message's turn is now, and this thread sends
    // it itself rather than wake the I/O thread and then be woken by it.
    direct = fd >= 0 && writerAsleep && !callerWriting && !loopWaitsForCaller && writes.empty();
    if (direct) {
      callerWriting = true;
    } else {
      writes.push_back(req);
      if (writerAsleep) {
        writerAsleep = false;
        asio::post(io, [this] { wakeWriter(); });
      }
    }
  }
  if (!direct) return;
  // Other answers ending in this turn of the loop join it; with nothing else in flight on
  // the loop none can, and it leaves at once.
  if (onLoop && moreWritesMayFollow && moreWritesMayFollow()) {
    corked.push_back(std::move(req));
    asio::post(io, [this] { flushCorked(); });
    return;
  }
  sendDirect(std::span(&req, 1), onLoop);
}

void connection::deliverTo(std::function<Result<void>(std::string)> handler) {
  std::lock_guard lock(impl_->mu);
  impl_->deliver = std::move(handler);
  // Whatever came before is handed on, in order, on the I/O thread; reading resumes.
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

Result<void> connection::writeText(std::string payload, std::chrono::steady_clock::duration limit) {
  std::vector<std::string> parts;
  parts.push_back(std::move(payload));
  return writeText(std::move(parts), limit);
}

void connection::close() {
  std::deque<std::shared_ptr<writeRequest>> waiting;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
    waiting.swap(impl_->writes);
  }
  // Writes still waiting for their turn fail now, whatever the I/O thread is doing.
  for (auto& w : waiting) w->finish(fail("write: use of closed connection"));
  asio::post(impl_->io,
             [p = impl_.get()] { p->failConnection(Error{"use of closed connection"}); });
  // The handler may hold this connection: let it go, or neither would ever be freed.
  std::function<Result<void>(std::string)> handler;
  std::lock_guard lock(impl_->mu);
  handler.swap(impl_->deliver);
}

}  // namespace net::websocket
