// The writing side of a WebSocket connection (see websocket_writer.h). One rule for who
// writes: the loop's thread, one write at a time. A writer on another thread queues its
// message and, if the writer is idle, posts writeNext; the loop's thread writes its own at
// once when nothing else can end in this turn, and otherwise at the turn's end, so that the
// answers ended in one turn leave together. Each write is one batch: the replies waiting,
// then the next frames of the queued messages in order, masked in place and gathered. On a
// plain socket the batch is first offered without waiting; what the socket does not take
// goes on asynchronously, under the oldest message's deadline.

#include "net/ws/websocket_writer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "net/ws/websocket_frame.h"
#include "net/ws/websocket_impl.h"

namespace net::websocket {

writer::writer(asio::io_context& io, asio::ssl::stream<tcp::socket>& stream, bool tls,
               std::function<void(Error)> onFailure, std::function<bool()> moreWritesMayFollow)
    : io_(io),
      stream_(stream),
      tls_(tls),
      onFailure_(std::move(onFailure)),
      moreWritesMayFollow_(std::move(moreWritesMayFollow)),
      deadline_(io) {
  buffers_.reserve(4 * maxBatchFrames);
  error_code ignored;
  if (!tls_) stream_.next_layer().non_blocking(true, ignored);
}

void writer::submit(std::shared_ptr<writeRequest> req) {
  const bool onLoop = io_.get_executor().running_in_this_thread();
  bool now = false;
  {
    base::lock lock(mu_);
    if (state_ == writerState::ended) {
      Error err = *refusal_;
      lock.unlock();
      req->finish(std::unexpected(std::move(err)));
      return;
    }
    queued_.push_back(std::move(req));
    if (state_ != writerState::idle) return;  // the write in flight or the posted one takes it
    // With nothing else in flight on the loop, no other answer can end in this turn: the
    // message leaves at once rather than after a trip through the loop's queue.
    now = onLoop && !(moreWritesMayFollow_ && moreWritesMayFollow_());
    state_ = now ? writerState::writing : writerState::scheduled;
  }
  if (now) {
    writeNext();
  } else {
    asio::post(io_, [this] { writeNext(); });
  }
}

bool writer::refuse(const Error& err) {
  std::deque<std::shared_ptr<writeRequest>> waiting;
  {
    base::lock lock(mu_);
    if (state_ == writerState::ended) return false;
    state_ = writerState::ended;
    refusal_ = err;
    waiting.swap(queued_);
  }
  for (auto& w : waiting) w->finish(std::unexpected(err));
  return true;
}

void writer::fail(const Error& err) {
  std::deque<std::shared_ptr<writeRequest>> waiting;
  Error reason;  // after a close, every write fails alike
  {
    base::lock lock(mu_);
    state_ = writerState::ended;
    if (!refusal_) refusal_ = err;
    reason = *refusal_;
    waiting.swap(queued_);
  }
  deadline_.cancel();
  for (auto& r : replies_) r->end();
  replies_.clear();
  // The write in flight, if any, still holds their buffers: they are let go when it ends
  // (batchWritten).
  for (auto& w : active_) w->finish(std::unexpected(reason));
  for (auto& w : waiting) w->finish(std::unexpected(reason));
}

std::shared_ptr<controlReply> writer::queueReply(std::uint8_t op, std::string payload) {
  std::string frame;
  appendFrame(frame, true, op, payload, newMaskKey());
  auto r = std::make_shared<controlReply>(io_, std::move(frame));
  {
    base::lock lock(mu_);
    if (state_ == writerState::ended) {
      r->end();
      return r;
    }
    replies_.push_back(r);
    if (state_ != writerState::idle) return r;
    state_ = writerState::writing;
  }
  writeNext();
  return r;
}

asio::awaitable<void> writer::awaitReply(std::shared_ptr<controlReply> r) {
  if (r->done) co_return;
  r->doneSignal.expires_at(r->deadline);
  co_await r->doneSignal.async_wait(asio::as_tuple(asio::use_awaitable));
}

void writer::writeNext() {
  for (;;) {
    {
      base::lock lock(mu_);
      if (state_ == writerState::ended) return;
      for (; !queued_.empty(); queued_.pop_front()) {
        queued_.front()->seq = nextSeq_++;
        active_.push_back(std::move(queued_.front()));
      }
      if (active_.empty() && replies_.empty()) {
        state_ = writerState::idle;
        if (deadlineFor_ != noMessage) {
          deadline_.cancel();
          deadlineFor_ = noMessage;
        }
        return;
      }
      state_ = writerState::writing;
    }
    frameBatch();
    auto then = [this](const error_code& ec, std::size_t) {
      if (batchWritten(ec)) writeNext();
    };
    if (tls_) {
      // The TLS stream would make a record of each buffer.
      joined_.clear();
      for (const auto& b : buffers_) joined_.append(static_cast<const char*>(b.data()), b.size());
      watchDeadline();
      asio::async_write(stream_, asio::buffer(joined_), then);
      return;
    }
    // What the socket takes now goes at once, without a trip through the loop's queue or a
    // deadline to set; only the rest waits for room.
    error_code ec;
    const std::size_t sent = stream_.next_layer().write_some(buffers_, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again ||
        ec == asio::error::interrupted) {
      ec = {};
    }
    if (ec || dropSent(sent)) {
      if (!batchWritten(ec)) return;
      continue;
    }
    watchDeadline();
    asio::async_write(stream_.next_layer(), buffers_, then);
    return;
  }
}

bool writer::dropSent(std::size_t n) {
  std::size_t whole = 0;
  for (; whole < buffers_.size() && n >= buffers_[whole].size(); ++whole)
    n -= buffers_[whole].size();
  buffers_.erase(buffers_.begin(), buffers_.begin() + static_cast<std::ptrdiff_t>(whole));
  if (buffers_.empty()) return true;
  buffers_.front() += n;
  return false;
}

bool writer::batchWritten(const error_code& ec) {
  if (!ec) {
    for (auto& r : batchReplies_) r->end();
    // Ends the messages whose frames have all been written. Their writers may write again
    // from here: that queues for the next batch.
    while (!active_.empty() && active_.front()->allFramed) {
      auto req = std::move(active_.front());
      active_.pop_front();
      req->finish(Result<void>{});
    }
  }
  batchReplies_.clear();
  std::optional<Error> ended;
  {
    base::lock lock(mu_);
    if (state_ == writerState::ended) ended = refusal_;
  }
  if (!ended && ec) {
    onFailure_(Error{"write: " + ec.message()});  // which ends the writer
    ended = Error{"write: " + ec.message()};
  }
  if (!ended) return true;
  // Closed or failed while the batch was being written: the rest fail (unless fail has ended
  // them already), and their buffers are no longer in use.
  for (auto& w : active_) w->finish(std::unexpected(*ended));
  active_.clear();
  return false;
}

// The replies still in time, then the next frames of the active messages, whole messages one
// after the other, into at most maxBatchFrames frames: each frame's head in heads_, its
// payload masked in place where it lies. A message's turn, and so its deadline, begins with
// its first frame.
void writer::frameBatch() {
  buffers_.clear();
  const auto now = steadyClock::now();
  for (auto& r : replies_) {
    if (now > r->deadline) {
      r->end();  // missed its turn: dropped
      continue;
    }
    buffers_.emplace_back(r->frame.data(), r->frame.size());
    batchReplies_.push_back(std::move(r));
  }
  replies_.clear();
  if (active_.empty()) return;
  newMaskKeys(keys_, maxBatchFrames);
  std::size_t frames = 0;
  std::size_t bytes = 0;
  for (auto& req : active_) {
    if (!req->started) {
      req->started = true;
      req->deadline = now + req->limit;
    }
    const std::size_t before = req->framed;
    frames = frameMore(*req, frames);
    bytes += req->framed - before;
    if (frames == maxBatchFrames || bytes >= maxBatchBytes) break;
  }
}

std::size_t writer::frameMore(writeRequest& req, std::size_t frames) {
  while (!req.allFramed && frames < maxBatchFrames) {
    std::size_t n = req.size - req.framed;
    if (req.kind == messageKind::text) n = std::min(maxFramePayload, n);
    const bool last = req.framed + n == req.size;
    const maskKey key = keys_[frames];
    const opcode first = req.kind == messageKind::binary ? opBinary : opText;
    const std::size_t headSize =
        writeFrameHead(heads_[frames], last, req.framed == 0 ? first : opContinuation, n, key);
    buffers_.emplace_back(heads_[frames], headSize);
    ++frames;
    // The frame's payload, from as many parts as it spans.
    for (std::size_t done = 0; done < n;) {
      std::string& part = req.parts[req.part];
      const std::size_t take = std::min(n - done, part.size() - req.partOffset);
      char* at = part.data() + req.partOffset;
      applyMask(at, take, key, done);
      if (take > 0) buffers_.emplace_back(at, take);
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

// The oldest unfinished message is the one whose time can run out first.
void writer::watchDeadline() {
  if (active_.empty()) return;  // replies only: they have their own limit
  const auto& front = *active_.front();
  if (front.seq == deadlineFor_) return;
  deadlineFor_ = front.seq;
  deadline_.expires_at(front.deadline);
  deadline_.async_wait([this, seq = front.seq](error_code ec) {
    if (ec || active_.empty() || active_.front()->seq != seq) return;
    onFailure_(Error{"write: i/o timeout"});
  });
}

namespace {

std::shared_ptr<writeRequest> newWrite(messageKind kind, std::vector<std::string> parts,
                                       std::chrono::steady_clock::duration limit,
                                       std::function<void(const Result<void>&)> done) {
  auto req = std::make_shared<writeRequest>();
  req->kind = kind;
  for (const auto& p : parts) req->size += p.size();
  req->parts = std::move(parts);
  if (req->parts.empty()) req->parts.emplace_back();
  req->limit = limit;
  req->done = std::move(done);
  return req;
}

}  // namespace

void connection::writeText(std::vector<std::string> parts,
                           std::chrono::steady_clock::duration limit,
                           std::function<void(const Result<void>&)> done) {
  impl_->out->submit(newWrite(messageKind::text, std::move(parts), limit, std::move(done)));
}

void connection::writeBinary(std::vector<std::string> parts,
                             std::chrono::steady_clock::duration limit,
                             std::function<void(const Result<void>&)> done) {
  impl_->out->submit(newWrite(messageKind::binary, std::move(parts), limit, std::move(done)));
}

}  // namespace net::websocket
