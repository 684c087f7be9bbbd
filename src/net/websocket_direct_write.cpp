// A writer sending its own message from its own thread, when nobody else is writing: a
// small answer then costs no wake-up of the I/O thread and no wake-up back.

#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <span>
#include <system_error>

#include "net/websocket_impl.h"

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

// Frames still to make of a message: an empty message is one frame.
std::size_t framesLeft(const writeRequest& req) {
  if (req.allFramed) return 0;
  return std::max<std::size_t>(1, (req.size - req.framed + maxFramePayload - 1) / maxFramePayload);
}

}  // namespace

// Called with callerWriting raised. Sends the messages of the batch, in order, one batch of
// frames per system call, so that a pong or close reply still waits no longer than it would
// behind the I/O thread: a writer's own thread sends one batch, the I/O thread (onLoop) goes
// on while the socket takes everything and no reply waits. The messages that went out whole
// come first; the rest (what was framed but not sent, and what was not framed) is handed to
// the I/O thread ahead of every message queued meanwhile, and their writers wait for it as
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
  callerWriting = false;
  if (!sent) {
    // Ends the connection as a failed write on the I/O thread would.
    if (!failure) failure = sent.error();
    Error err = *failure;
    out.failed = sent.error();
    callerDone.notify_all();
    lock.unlock();
    asio::post(io, [this, err] { failConnection(err); });
    return out;
  }
  if (out.whole == batch.size()) {
    if (loopWaitsForCaller || !writes.empty()) {
      loopWaitsForCaller = false;
      writerAsleep = false;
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
  loopWaitsForCaller = false;
  writerAsleep = false;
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

}  // namespace net::websocket
