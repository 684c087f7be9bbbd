// The writing side of a WebSocket connection: one queue of messages, one rule for who writes
// (see sendingSide), frames masked in place and gathered into one system call a batch.
//
// Whoever finds the sending side idle and the queue empty writes its own message at once: a
// writer's own thread (plain TCP), or the loop's thread at the end of its turn together with
// every other message ended in that turn. What such a writer cannot send without blocking,
// and every message that queues meanwhile, goes to the write loop on the loop's thread, which
// also sends the control replies between two batches.

#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <span>
#include <system_error>

#include "net/ws/websocket_impl.h"

namespace net::websocket {

namespace {

// Sends what it can of the buffers without blocking; returns the bytes sent, or the error.
Result<std::size_t> sendSome(int fd, const std::vector<asio::const_buffer>& buffers,
                             std::vector<iovec>& iov) {
  iov.clear();
  for (const auto& b : buffers) iov.push_back({const_cast<void*>(b.data()), b.size()});
  std::size_t sent = 0;
  std::size_t first = 0;
  while (first < iov.size()) {
    msghdr msg{};
    msg.msg_iov = iov.data() + first;
    msg.msg_iovlen = std::min<std::size_t>(iov.size() - first, IOV_MAX);
    ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return sent;
      return fail("write: " + std::generic_category().message(errno));
    }
    sent += static_cast<std::size_t>(n);
    for (auto left = static_cast<std::size_t>(n); left > 0;) {
      if (left < iov[first].iov_len) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
        left = 0;
      } else {
        left -= iov[first].iov_len;
        ++first;
      }
    }
  }
  return sent;
}

// Frames still to make of a message: an empty or binary message is one frame.
std::size_t framesLeft(const writeRequest& req) {
  if (req.allFramed) return 0;
  if (req.kind == messageKind::binary) return 1;
  return std::max<std::size_t>(1, (req.size - req.framed + maxFramePayload - 1) / maxFramePayload);
}

}  // namespace

// Called holding the sending side as caller. Sends the messages of the batch, in order, one batch
// of frames per system call, so that a pong or close reply still waits no longer than it would
// behind the loop's thread: a writer's own thread sends one batch, the loop's thread (onLoop) goes
// on while the socket takes everything and no reply waits. The messages that went out whole
// come first; the rest (what was framed but not sent, and what was not framed) is handed to
// the loop's thread ahead of every message queued meanwhile, and their writers wait for it as
// for any queued message. After a failed write the caller ends the rest with the failure.
connection::impl::directOutcome connection::impl::writeDirect(
    std::span<const std::shared_ptr<writeRequest>> batch, bool onLoop) {
  directOutcome out;
  maskKey keys[maxBatchFrames];
  char heads[maxBatchFrames][maxFrameHead];
  // The sending side's own, as long as this thread holds it (until mu is let go below).
  std::vector<asio::const_buffer>& buffers = directBuffers;
  Result<std::size_t> sent;
  for (;;) {
    const std::size_t first = out.whole;  // this round's first message
    std::size_t frames = 0;
    for (std::size_t i = first; i < batch.size() && frames < maxBatchFrames; ++i) {
      frames += framesLeft(*batch[i]);
    }
    frames = std::min(frames, maxBatchFrames);
    // Frames are counted up to maxBatchFrames: start so that this batch has `frames` of them.
    std::size_t at = maxBatchFrames - frames;
    newMaskKeys(keys + at, frames);
    buffers.clear();
    // Where the frames of each message framed end, in bytes from the batch's start.
    std::size_t ends[maxBatchFrames];
    std::size_t framedMessages = 0, total = 0;
    auto now = steadyClock::now();
    for (std::size_t i = first; i < batch.size() && at < maxBatchFrames; ++i) {
      auto& req = *batch[i];
      if (!req.started) {
        req.started = true;
        req.deadline = now + req.limit;
      }
      std::size_t from = buffers.size();
      at = frameMore(req, buffers, heads, keys, at);
      for (std::size_t b = from; b < buffers.size(); ++b) total += buffers[b].size();
      ends[framedMessages++] = total;
    }
    sent = sendSome(fd, buffers, directIov);
    if (!sent) break;
    for (std::size_t i = 0; i < framedMessages; ++i) {
      if (ends[i] > *sent || !batch[first + i]->allFramed) break;
      out.whole = first + i + 1;
    }
    bool more = *sent == total && out.whole < batch.size();
    if (!more || !onLoop || !replies.empty()) break;
  }

  std::unique_lock lock(mu);
  const bool loopWaits = sender == sendingSide::callerThenLoop;
  sender = sendingSide::idle;
  if (!sent) {
    // Ends the connection as a failed write on the loop's thread would.
    if (!failure) failure = sent.error();
    Error err = *failure;
    out.failed = sent.error();
    callerDone.notify_all();
    lock.unlock();
    asio::post(io, [this, err] { failConnection(err); });
    return out;
  }
  if (out.whole == batch.size()) {
    if (loopWaits || !writes.empty()) {
      sender = sendingSide::loop;
      asio::post(io, [this] { wakeWriter(); });
    }
    callerDone.notify_all();
    return out;
  }
  // What was framed and not sent may end inside a frame: it goes out first, as the first
  // unfinished message's. The write loop ends every message whose frames it held.
  std::string& rest = batch[out.whole]->unwritten;
  for (std::size_t skip = *sent; const auto& b : buffers) {
    const char* from = static_cast<const char*>(b.data());
    std::size_t n = b.size();
    std::size_t drop = std::min(skip, n);
    skip -= drop;
    rest.append(from + drop, n - drop);
  }
  writes.insert(writes.begin(), batch.begin() + static_cast<std::ptrdiff_t>(out.whole),
                batch.end());
  sender = sendingSide::loop;
  asio::post(io, [this] { wakeWriter(); });
  callerDone.notify_all();
  return out;
}

void connection::impl::sendDirect(std::span<const std::shared_ptr<writeRequest>> batch,
                                  bool onLoop) {
  auto out = writeDirect(batch, onLoop);
  for (std::size_t i = 0; i < out.whole; ++i) batch[i]->finish(Result<void>{});
  if (!out.failed) return;
  for (std::size_t i = out.whole; i < batch.size(); ++i) {
    batch[i]->finish(std::unexpected(*out.failed));
  }
}

void connection::impl::flushCorked() {
  if (corked.empty()) return;
  std::vector<std::shared_ptr<writeRequest>> batch;
  batch.swap(corked);
  sendDirect(batch, true);
  // Keeps the memory for the next turn's batch.
  batch.clear();
  if (corked.empty()) corked.swap(batch);
}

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

// Moves the writers' messages to the write loop, in the order they came. Returns whether the
// write loop has anything to write now; if not, it sleeps until woken.
bool connection::impl::takeWrites() {
  std::lock_guard lock(mu);
  if (sender == sendingSide::caller || sender == sendingSide::callerThenLoop) {
    // The caller wakes it when done.
    sender = sendingSide::callerThenLoop;
    return false;
  }
  while (!writes.empty()) {
    writes.front()->seq = nextSeq++;
    active.push_back(std::move(writes.front()));
    writes.pop_front();
  }
  if (active.empty() && replies.empty()) {
    sender = sendingSide::idle;
    return false;
  }
  sender = sendingSide::loop;
  return true;
}

std::size_t connection::impl::frameMore(writeRequest& req, std::vector<asio::const_buffer>& out,
                                        char (*heads)[maxFrameHead], const maskKey* keys,
                                        std::size_t frames) {
  while (!req.allFramed && frames < maxBatchFrames) {
    std::size_t n = req.size - req.framed;
    if (req.kind == messageKind::text) n = std::min(maxFramePayload, n);
    bool last = req.framed + n == req.size;
    maskKey key = keys[frames];
    const opcode first = req.kind == messageKind::binary ? opBinary : opText;
    std::size_t headSize =
        writeFrameHead(heads[frames], last, req.framed == 0 ? first : opContinuation, n, key);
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

namespace {

std::shared_ptr<writeRequest> newWrite(messageKind kind, std::vector<std::string> parts,
                                       std::chrono::steady_clock::duration limit) {
  auto req = std::make_shared<writeRequest>();
  req->kind = kind;
  for (const auto& p : parts) req->size += p.size();
  req->parts = std::move(parts);
  if (req->parts.empty()) req->parts.emplace_back();
  req->limit = limit;
  return req;
}

}  // namespace

void connection::writeText(std::vector<std::string> parts,
                           std::chrono::steady_clock::duration limit,
                           std::function<void(const Result<void>&)> done) {
  auto req = newWrite(messageKind::text, std::move(parts), limit);
  req->done = std::move(done);
  impl_->submit(std::move(req));
}

void connection::writeBinary(std::vector<std::string> parts,
                             std::chrono::steady_clock::duration limit,
                             std::function<void(const Result<void>&)> done) {
  auto req = newWrite(messageKind::binary, std::move(parts), limit);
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
    // it itself rather than wake the loop's thread and then be woken by it.
    direct = fd >= 0 && sender == sendingSide::idle && writes.empty();
    if (direct) {
      sender = sendingSide::caller;
    } else {
      writes.push_back(req);
      if (sender == sendingSide::idle) {
        sender = sendingSide::loop;
        asio::post(io, [this] { wakeWriter(); });
      } else if (sender == sendingSide::caller) {
        sender = sendingSide::callerThenLoop;  // the caller wakes the write loop when done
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

}  // namespace net::websocket
