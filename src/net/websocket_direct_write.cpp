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

}  // namespace

// Called with callerWriting raised. Sends the messages of the batch, in order, with one
// system call, at most one batch of frames, so that a pong or close reply still waits no
// longer than it would behind the I/O thread. Returns how many of them went out whole; the
// rest (what was framed but not sent, and what was not framed) is handed to the I/O thread
// ahead of every message queued meanwhile, and their writers wait for it as for any queued
// message.
Result<std::size_t> connection::impl::writeDirect(
    std::span<const std::shared_ptr<writeRequest>> batch) {
  std::size_t frames = 0;
  for (const auto& req : batch) {
    frames += std::max<std::size_t>(1, (req->size + maxFramePayload - 1) / maxFramePayload);
  }
  frames = std::min(frames, maxBatchFrames);
  // Frames are counted up to maxBatchFrames: start so that this batch has `frames` of them.
  std::size_t at = maxBatchFrames - frames;
  maskKey keys[maxBatchFrames];
  newMaskKeys(keys + at, frames);
  char heads[maxBatchFrames][maxFrameHead];
  // The sending side's own, as long as this thread holds it (until mu is let go below).
  std::vector<asio::const_buffer>& buffers = directBuffers;
  buffers.clear();
  // Where the frames of each message framed end, in bytes from the batch's start.
  std::size_t ends[maxBatchFrames];
  std::size_t framedMessages = 0, total = 0;
  auto now = steadyClock::now();
  for (const auto& req : batch) {
    if (at == maxBatchFrames) break;
    req->started = true;
    req->deadline = now + req->limit;
    std::size_t from = buffers.size();
    at = frameMore(*req, buffers, heads, keys, at);
    for (std::size_t i = from; i < buffers.size(); ++i) total += buffers[i].size();
    ends[framedMessages++] = total;
  }

  auto sent = sendSome(fd, buffers, directIov);
  std::unique_lock lock(mu);
  callerWriting = false;
  if (!sent) {
    // Ends the connection as a failed write on the I/O thread would.
    if (!failure) failure = sent.error();
    Error err = *failure;
    callerDone.notify_all();
    lock.unlock();
    asio::post(io, [this, err] { failConnection(err); });
    return std::unexpected(sent.error());
  }
  std::size_t whole = 0;
  while (whole < framedMessages && ends[whole] <= *sent && batch[whole]->allFramed) ++whole;
  if (whole == batch.size()) {
    if (loopWaitsForCaller || !writes.empty()) {
      loopWaitsForCaller = false;
      writerAsleep = false;
      asio::post(io, [this] { wakeWriter(); });
    }
    callerDone.notify_all();
    return whole;
  }
  // What was framed and not sent may end inside a frame: it goes out first, as the first
  // unfinished message's. The write loop ends every message whose frames it held.
  std::string& rest = batch[whole]->unwritten;
  for (std::size_t skip = *sent; const auto& b : buffers) {
    const char* from = static_cast<const char*>(b.data());
    std::size_t n = b.size();
    std::size_t drop = std::min(skip, n);
    skip -= drop;
    rest.append(from + drop, n - drop);
  }
  writes.insert(writes.begin(), batch.begin() + static_cast<std::ptrdiff_t>(whole), batch.end());
  loopWaitsForCaller = false;
  writerAsleep = false;
  asio::post(io, [this] { wakeWriter(); });
  callerDone.notify_all();
  return whole;
}

void connection::impl::sendDirect(std::span<const std::shared_ptr<writeRequest>> batch) {
  auto sent = writeDirect(batch);
  if (!sent) {
    for (const auto& req : batch) req->finish(std::unexpected(sent.error()));
    return;
  }
  for (std::size_t i = 0; i < *sent; ++i) batch[i]->finish(Result<void>{});
}

void connection::impl::flushCorked() {
  if (corked.empty()) return;
  std::vector<std::shared_ptr<writeRequest>> batch;
  batch.swap(corked);
  sendDirect(batch);
  // Keeps the memory for the next turn's batch.
  batch.clear();
  if (corked.empty()) corked.swap(batch);
}

}  // namespace net::websocket
