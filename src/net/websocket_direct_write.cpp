// A writer sending its own message from its own thread, when nobody else is writing: a
// small answer then costs no wake-up of the I/O thread and no wake-up back.

#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <system_error>

#include "net/websocket_impl.h"

namespace net::websocket {

namespace {

// Sends what it can of the buffers without blocking; returns the bytes sent, or the error.
Result<std::size_t> sendSome(int fd, const std::vector<asio::const_buffer>& buffers) {
  std::vector<iovec> iov;
  iov.reserve(buffers.size());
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

// Called with callerWriting raised. Sends at most one batch of frames, so that a pong or
// close reply still waits no longer than it would behind the I/O thread. Returns true when
// the whole message went out; false when the rest was handed to the I/O thread (the caller
// then waits for it as for any queued message).
Result<bool> connection::impl::writeDirect(const std::shared_ptr<writeRequest>& req) {
  req->started = true;
  req->deadline = steadyClock::now() + req->limit;

  std::size_t frames =
      std::min(maxBatchFrames,
               std::max<std::size_t>(1, (req->size + maxFramePayload - 1) / maxFramePayload));
  // Frames are counted up to maxBatchFrames: start so that this batch has `frames` of them.
  std::size_t first = maxBatchFrames - frames;
  maskKey keys[maxBatchFrames];
  newMaskKeys(keys + first, frames);
  char heads[maxBatchFrames][maxFrameHead];
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(2 * frames + req->parts.size());
  frameMore(*req, buffers, heads, keys, first);

  auto sent = sendSome(fd, buffers);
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
  std::size_t total = 0;
  for (const auto& b : buffers) total += b.size();
  if (*sent == total && req->allFramed) {
    if (loopWaitsForCaller || !writes.empty()) {
      loopWaitsForCaller = false;
      writerAsleep = false;
      asio::post(io, [this] { wakeWriter(); });
    }
    callerDone.notify_all();
    return true;
  }
  // The rest goes to the I/O thread, ahead of every message queued meanwhile.
  std::string& rest = req->unwritten;
  for (std::size_t skip = *sent; const auto& b : buffers) {
    const char* at = static_cast<const char*>(b.data());
    std::size_t n = b.size();
    std::size_t drop = std::min(skip, n);
    skip -= drop;
    rest.append(at + drop, n - drop);
  }
  writes.push_front(req);
  loopWaitsForCaller = false;
  writerAsleep = false;
  asio::post(io, [this] { wakeWriter(); });
  callerDone.notify_all();
  return false;
}

}  // namespace net::websocket
