#pragma once

// One visitor's exchange over a switched tunnel, on the visitor connection's thread: the
// request's body read off the socket in pieces as credit allows, the answer written as it
// comes and granted back as credit once written, an upgrade turned into a byte pipe, and the
// ends and resets of docs/protocol.md 4.7. Pulls in Beast: for public_side.cpp only.

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/handoff.h"
#include "server/http_date.h"
#include "server/state.h"
#include "server/stream_http.h"
#include "server/tunnels.h"

namespace server {

// What the visitor asked, for the answer and the access log.
struct streamRequestFacts {
  std::string method, target, referer, userAgent, peer, subdomain;
  unsigned version = 11;
  bool headRequest = false;
  bool keepAlive = false;  // the visitor's request allows it
  bool expectContinue = false;
  std::chrono::steady_clock::time_point started;
  std::chrono::system_clock::time_point startedWall;
};

inline std::string durationText(std::chrono::milliseconds d) {
  auto ms = d.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

template <class Stream>
class visitorStream : public streamVisitor,
                      public std::enable_shared_from_this<visitorStream<Stream>> {
  static constexpr bool overTls = std::is_same_v<Stream, tlsStream>;
  using resetCode = protocol::stream::resetCode;
  // Bytes of a visitor's next request kept while its connection is watched for its end.
  static constexpr std::size_t maxAhead = 64 * 1024;

 public:
  // done: the exchange is over and logged; keepAlive: the connection reads its next request.
  using doneFn = std::move_only_function<void(bool keepAlive)>;

  visitorStream(serverState& st, Stream& stream, beast::flat_buffer& buffer,
                std::shared_ptr<tunnel> t, streamRequestFacts facts, std::function<bool()> closing,
                doneFn done)
      : st_(st),
        stream_(stream),
        buffer_(buffer),
        tunnel_(std::move(t)),
        facts_(std::move(facts)),
        closing_(std::move(closing)),
        done_(std::move(done)),
        executor_(stream.get_executor()),
        timer_(stream.get_executor()) {}

  // Takes the request over from the parser that read its head.
  void start(http::request_parser<http::string_body>&& parser, protocol::stream::RequestHead head,
             bool upgrade) {
    parser_.emplace(std::move(parser));
    upgrade_ = upgrade;
    requestEnded_ = parser_->is_done();
    const auto limit = st_.settings.maxStreamBody;
    if (limit && parser_->content_length() && *parser_->content_length() > *limit)
      return tooLargePage();
    if (facts_.expectContinue && !requestEnded_) {
      static const std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(
          stream_, asio::buffer(interim),
          [self = self(), head = std::move(head)](beast::error_code ec, std::size_t) mutable {
            if (ec) return self->finish(false);
            self->open(std::move(head));
          });
      return;
    }
    open(std::move(head));
  }

  // The tunnel's news, carried over to this connection's thread.
  void opened(std::uint32_t id, std::size_t n) override {
    post([id, n](visitorStream& v) { v.onOpened(id, n); });
  }
  void refused(int status, std::string text) override {
    post([status, text = std::move(text)](visitorStream& v) {
      if (v.phase_ == phase::waitingHead) v.page(status, std::nullopt, text);
    });
  }
  void writable(std::size_t n) override {
    post([n](visitorStream& v) {
      v.allowance_ = n;
      v.maybeRead();
    });
  }
  void answer(protocol::stream::AnswerHead head, std::string body, bool end) override {
    post([head = std::move(head), body = std::move(body), end](visitorStream& v) mutable {
      v.onAnswer(std::move(head), std::move(body), end);
    });
  }
  void data(std::string body, bool end) override {
    post([body = std::move(body), end](visitorStream& v) mutable {
      if (v.phase_ == phase::answering || v.phase_ == phase::piping)
        v.deliver(std::move(body), end);
    });
  }
  void reset(resetCode code, std::string reason, bool tunnelGone) override {
    post([code, reason = std::move(reason), tunnelGone](visitorStream& v) {
      v.onReset(code, reason, tunnelGone);
    });
  }

 private:
  enum class phase { starting, waitingHead, answering, piping, finished };
  struct pendingWrite {
    std::string bytes;
    std::size_t body = 0;  // body bytes in it, to grant back once written
    bool head = false;
  };

  std::shared_ptr<visitorStream> self() { return this->shared_from_this(); }
  plainStream& lowest() { return beast::get_lowest_layer(stream_); }

  // The tunnel's news may come after the exchange, and its connection, are over: the executor is
  // kept apart from the stream.
  template <class F>
  void post(F&& f) {
    asio::post(executor_, [self = self(), f = std::forward<F>(f)]() mutable { f(*self); });
  }

  // The request head goes out with what of the body has arrived already, so that a small
  // request is one message.
  void open(protocol::stream::RequestHead head) {
    std::string first;
    if (!requestEnded_ && !upgrade_) {
      const std::size_t most =
          std::min<std::size_t>(protocol::stream::maxPiece, tunnel_->streamWindow());
      if (!pullBuffered(first, most))
        return page(400, errorKind::badRequest, "Malformed HTTP request.");
      if (overLimit(first.size())) return tooLargePage();
    }
    phase_ = phase::waitingHead;
    timer_.expires_after(st_.settings.requestTimeout);
    timer_.async_wait([self = self()](beast::error_code ec) {
      if (!ec) self->onTimeout();
    });
    tunnel_->openStream(std::move(head), std::move(first), requestEnded_ && !upgrade_, self());
    maybeRead();
  }

  // Runs what the buffer holds of the body through the parser, at most most bytes of it.
  bool pullBuffered(std::string& piece, std::size_t most) {
    piece.resize(most);
    std::size_t got = 0;
    while (got < most && buffer_.size() > 0 && !parser_->is_done()) {
      auto& body = parser_->get().body();
      body.data = piece.data() + got;
      body.size = most - got;
      body.more = true;
      beast::error_code ec;
      const auto used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      got = most - body.size;
      if (ec == http::error::need_buffer || ec == http::error::need_more) break;
      if (ec) return false;
      if (used == 0) break;
    }
    piece.resize(got);
    requestEnded_ = parser_->is_done();
    return true;
  }

  bool overLimit(std::size_t more) {
    bytesIn_ += more;
    const auto limit = st_.settings.maxStreamBody;
    return limit && bytesIn_ > *limit;
  }

  void onOpened(std::uint32_t id, std::size_t n) {
    if (phase_ == phase::finished || gaveUp_) {
      tunnel_->streamReset(id, resetCode::cancel, "the visitor went away");
      return;
    }
    id_ = id;
    streamLive_ = true;
    allowance_ = n;
    maybeRead();
  }

  // Starts the read this moment wants, if any: the request's body while credit allows, the
  // pipe's bytes, or else a watch on the connection so that a visitor who leaves is noticed.
  void maybeRead() {
    if (reading_ || phase_ == phase::finished || phase_ == phase::starting) return;
    if (lingering_) return discard();
    if (phase_ == phase::piping) {
      if (!visitorEnded_ && streamLive_ && allowance_ > 0) pipeRead();
      return;
    }
    if (!requestEnded_ && !upgrade_) {
      if (id_ != 0 && streamLive_ && allowance_ > 0) readBody();
      return;
    }
    if (buffer_.size() < maxAhead) watch();
  }

  void readBody() {
    piece_.resize(allowance_);
    auto& body = parser_->get().body();
    body.data = piece_.data();
    body.size = piece_.size();
    body.more = true;
    reading_ = true;
    http::async_read_some(stream_, buffer_, *parser_,
                          [self = self()](beast::error_code ec, std::size_t) { self->onBody(ec); });
  }

  void onBody(beast::error_code ec) {
    reading_ = false;
    piece_.resize(piece_.size() - parser_->get().body().size);
    if (phase_ == phase::finished) return finishNow();
    if (lingering_) return ec && ec != http::error::need_buffer ? finish(false) : maybeRead();
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return visitorGone("the visitor's request body broke off");
    requestEnded_ = parser_->is_done();
    if (overLimit(piece_.size())) return tooLarge();
    if (!piece_.empty() || requestEnded_) {
      if (!piece_.empty()) allowance_ = 0;
      tunnel_->streamSend(id_, std::exchange(piece_, {}), requestEnded_);
    }
    maybeRead();
  }

  void watch() {
    reading_ = true;
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = self()](beast::error_code ec, std::size_t n) {
                              self->reading_ = false;
                              self->buffer_.commit(n);
                              if (self->phase_ == phase::finished) return self->finishNow();
                              if (self->lingering_)
                                return ec ? self->finish(false) : self->maybeRead();
                              // Its end of the connection too, as a proxy takes it: the
                              // visitor has gone.
                              if (ec) return self->visitorGone("the visitor went away");
                              self->maybeRead();
                            });
  }

  // After answering a request whose body is still coming: stop sending and read what comes
  // for a moment (RFC 9112 9.6), as closing on unread bytes resets the connection, and a reset
  // may take the answer with it before the visitor has read it.
  void linger() {
    lingering_ = true;
    beast::error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
    timer_.expires_after(std::chrono::seconds(2));
    timer_.async_wait([self = self()](beast::error_code ec) {
      if (!ec) self->finish(false);
    });
    maybeRead();
  }

  void discard() {
    reading_ = true;
    stream_.async_read_some(buffer_.prepare(16 * 1024),
                            [self = self()](beast::error_code ec, std::size_t n) {
                              self->reading_ = false;
                              if (self->phase_ == phase::finished) return self->finishNow();
                              self->discarded_ += n;
                              if (ec || self->discarded_ > (1u << 20)) return self->finish(false);
                              self->discard();
                            });
  }

  void pipeRead() {
    const std::size_t most = std::min(allowance_, protocol::stream::maxPiece);
    if (buffer_.size() > 0) {
      const std::size_t n = std::min(most, buffer_.size());
      std::string piece(static_cast<const char*>(buffer_.data().data()), n);
      buffer_.consume(n);
      return sendPipe(std::move(piece));
    }
    piece_.resize(most);
    reading_ = true;
    stream_.async_read_some(
        asio::buffer(piece_), [self = self()](beast::error_code ec, std::size_t n) {
          self->reading_ = false;
          self->piece_.resize(n);
          if (self->phase_ == phase::finished) return self->finishNow();
          if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
            return self->visitorEnd();
          if (ec) return self->visitorGone("the visitor's connection failed");
          self->sendPipe(std::exchange(self->piece_, {}));
        });
  }

  void sendPipe(std::string piece) {
    bytesIn_ += piece.size();
    allowance_ = 0;
    tunnel_->streamSend(id_, std::move(piece), false);
    maybeRead();
  }

  // The visitor shut down its sending side of the pipe.
  void visitorEnd() {
    visitorEnded_ = true;
    tunnel_->streamSend(id_, {}, true);
    pipeDoneIfBoth();
  }

  void onAnswer(protocol::stream::AnswerHead head, std::string body, bool end) {
    if (phase_ != phase::waitingHead) return;
    timer_.cancel();
    const std::string date = httpDateNow();
    const answerContext c{.version = facts_.version,
                          .headRequest = facts_.headRequest,
                          .upgradeAsked = upgrade_,
                          // An upload still coming when the answer starts ends the connection.
                          .keepAlive = facts_.keepAlive && requestEnded_ && !closing_(),
                          .date = date};
    auto a = visitorAnswerHead(head, c);
    if (!a) {
      logEvent("tunnel " + facts_.subdomain + ": bad answer head on stream " + std::to_string(id_) +
               ": " + a.error().text);
      resetStream(resetCode::protocol, a.error().text);
      return page(502, errorKind::badResponse,
                  "The tunnel client sent an answer that is not valid HTTP.");
    }
    answer_ = std::move(*a);
    status_ = static_cast<int>(head.Status);
    // An upgrade request answered otherwise is an ordinary exchange; it had no body.
    if (upgrade_ && answer_.framing != bodyFraming::pipe) requestEnded_ = true;
    phase_ = answer_.framing == bodyFraming::pipe ? phase::piping : phase::answering;
    queueWrite({std::move(answer_.head), 0, true});
    deliver(std::move(body), end);
    maybeRead();
  }

  // A piece of the answer, framed for the visitor.
  void deliver(std::string body, bool end) {
    const std::size_t n = body.size();
    switch (answer_.framing) {
      case bodyFraming::none:
        // A body where none may go is dropped, and its credit given back.
        if (n > 0 && streamLive_) tunnel_->streamDrained(id_, n);
        break;
      case bodyFraming::length:
        if (received_ + n > answer_.length)
          return protocolCut("the answer goes on past its Content-Length");
        received_ += n;
        if (n > 0) queueWrite({std::move(body), n, false});
        if (end && received_ < answer_.length)
          return protocolCut("the answer ended before its Content-Length");
        break;
      case bodyFraming::chunked:
        if (n > 0) queueWrite({chunkHeader(n) + body + "\r\n", n, false});
        if (end) queueWrite({std::string(lastChunk), 0, false});
        break;
      case bodyFraming::close:
      case bodyFraming::pipe:
        if (n > 0) queueWrite({std::move(body), n, false});
        break;
    }
    if (end) answerEnded_ = true;
    writeNext();
    if (end && !writing_) afterAnswer();
  }

  // Queued only: writeNext() sends what has gathered, so that an answer's head and its first
  // piece leave in one write.
  void queueWrite(pendingWrite w) { out_.push_back(std::move(w)); }

  // Everything queued goes out in one gathered write.
  void writeNext() {
    if (writing_ || out_.empty() || phase_ == phase::finished) return;
    writing_ = true;
    inFlight_ = out_.size();
    gather_.clear();
    for (const auto& w : out_) gather_.push_back(asio::buffer(w.bytes));
    asio::async_write(stream_, gather_,
                      [self = self()](beast::error_code ec, std::size_t) { self->onWritten(ec); });
  }

  void onWritten(beast::error_code ec) {
    writing_ = false;
    // Counted even when the exchange has just ended: a visitor that read its whole answer and
    // left may be seen leaving before the write is seen done.
    if (!ec) {
      std::size_t body = 0;
      bool head = false;
      for (; inFlight_ > 0; --inFlight_) {
        body += out_.front().body;
        head = head || out_.front().head;
        out_.pop_front();
      }
      bytesOut_ += body;
      if (body > 0 && streamLive_) tunnel_->streamDrained(id_, body);
      // An upgraded stream's time is that of its 101, so a long WebSocket is no long request.
      if (head && answer_.framing == bodyFraming::pipe)
        took_ = std::chrono::steady_clock::now() - facts_.started;
    }
    if (phase_ == phase::finished) return finishNow();
    if (ec) return visitorGone("the visitor stopped reading");
    if (!out_.empty()) return writeNext();
    if (answerEnded_) afterAnswer();
  }

  // Everything of the answer has been written.
  void afterAnswer() {
    if (phase_ == phase::piping) {
      if (!appEndSeen_) {
        appEndSeen_ = true;
        // The app shut down its side: so does this end, where the transport lets it (a TLS
        // close would end both directions, so there the pipe waits for the visitor).
        if constexpr (!overTls) {
          beast::error_code ignored;
          lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
        }
      }
      return pipeDoneIfBoth();
    }
    if (!requestEnded_) {
      // Answered before the upload's end (by the app, or refused here): stop the stream and
      // close, as the rest of the body would otherwise have to be read through.
      resetStream(resetCode::cancel, "the answer ended before the request");
      return linger();
    }
    finish(answer_.keepAlive && answer_.framing != bodyFraming::close);
  }

  void pipeDoneIfBoth() {
    if (visitorEnded_ && appEndSeen_) finish(false);
  }

  void onReset(resetCode code, const std::string& reason, bool tunnelGone) {
    streamLive_ = false;
    if (phase_ == phase::finished) return;
    if (phase_ != phase::waitingHead) return cut();
    if (tunnelGone)
      return page(502, errorKind::clientGone, "The tunnel client went away before answering.");
    switch (code) {
      case resetCode::refused:
        return page(503, std::nullopt,
                    reason.empty() ? "The tunnel client did not take the request." : reason);
      case resetCode::timeout:
        return page(504, errorKind::timeout, timeoutText());
      case resetCode::tooLarge:
        return page(413, errorKind::tooLarge, "The request body is too large: " + reason);
      case resetCode::protocol:
        return page(502, errorKind::badResponse,
                    "The tunnel client could not complete the request: " + reason);
      default:
        return page(502, std::nullopt,
                    "The tunnel client could not complete the request: " +
                        (reason.empty() ? std::string("stream reset") : reason));
    }
  }

  void onTimeout() {
    if (phase_ != phase::waitingHead) return;
    resetStream(resetCode::timeout, "no answer head within the request timeout");
    page(504, errorKind::timeout, timeoutText());
  }

  std::string timeoutText() const {
    return "The tunnel client did not answer within " + durationText(st_.settings.requestTimeout) +
           ".";
  }

  void tooLarge() {
    resetStream(resetCode::tooLarge, "the request body is over the server's limit");
    if (phase_ == phase::waitingHead) return tooLargePage();
    cut();
  }

  void tooLargePage() {
    page(413, errorKind::tooLarge,
         "The request body is larger than this server accepts (" +
             std::to_string(*st_.settings.maxStreamBody) + " bytes).");
  }

  void protocolCut(const std::string& why) {
    logEvent("tunnel " + facts_.subdomain + ": stream " + std::to_string(id_) + ": " + why);
    resetStream(resetCode::protocol, why);
    cut();
  }

  // The server's own answer, before any of the client's: the connection stays only when the
  // request has been read whole.
  void page(int status, std::optional<errorKind> kind, const std::string& text) {
    if (kind) st_.metrics.error(*kind);
    timer_.cancel();
    status_ = status;
    phase_ = phase::answering;
    const std::string date = httpDateNow();
    const answerContext c{.version = facts_.version,
                          .headRequest = facts_.headRequest,
                          .upgradeAsked = false,
                          .keepAlive = facts_.keepAlive && requestEnded_ && !closing_(),
                          .date = date};
    answer_ = visitorAnswer();
    answer_.framing = bodyFraming::length;
    answer_.keepAlive = c.keepAlive;
    answerEnded_ = true;
    queueWrite({visitorPage(serverAnswer(status, text), c), 0, true});
    writeNext();
  }

  void resetStream(resetCode code, const std::string& why) {
    if (id_ != 0 && streamLive_) tunnel_->streamReset(id_, code, why);
    if (id_ == 0) gaveUp_ = true;
    streamLive_ = false;
  }

  void visitorGone(const std::string& why) {
    resetStream(resetCode::cancel, why);
    finish(false);
  }

  // The answer can no longer be completed: the connection closes without its end, so that it
  // never looks complete.
  void cut() {
    resetStream(resetCode::cancel, "cut");
    finish(false);
  }

  // Ends the exchange. A connection not kept is closed at once; the end is reported once
  // every operation on it has come back.
  void finish(bool keepAlive) {
    if (phase_ == phase::finished) return;
    phase_ = phase::finished;
    keepAfter_ = keepAlive;
    timer_.cancel();
    if (!keepAlive) {
      resetStream(resetCode::cancel, "the visitor's connection closed");
      beast::error_code ignored;
      lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
      lowest().socket().close(ignored);
    } else if (reading_) {
      // The watch on an idle connection: the session's own read takes over.
      beast::error_code ignored;
      lowest().socket().cancel(ignored);
    }
    finishNow();
  }

  void finishNow() {
    if (reading_ || writing_ || !done_) return;
    logAccess();
    auto done = std::move(done_);
    done_ = nullptr;
    done(keepAfter_);
  }

  void logAccess() {
    const auto took = took_ ? *took_ : std::chrono::steady_clock::now() - facts_.started;
    st_.metrics.request(status_, bytesIn_, bytesOut_, took);
    if (!st_.accessLog.enabled()) return;
    accessEntry e;
    e.at = facts_.startedWall;
    e.peer = facts_.peer;
    e.subdomain = facts_.subdomain;
    e.method = facts_.method;
    e.target = facts_.target;
    e.version = facts_.version;
    e.status = status_;
    e.bytes = bytesOut_;
    e.referer = facts_.referer;
    e.userAgent = facts_.userAgent;
    e.took = took;
    st_.accessLog.write(accessLine(e));
  }

  serverState& st_;
  Stream& stream_;
  beast::flat_buffer& buffer_;
  std::shared_ptr<tunnel> tunnel_;
  streamRequestFacts facts_;
  std::function<bool()> closing_;
  doneFn done_;
  executor executor_;
  steadyTimer timer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;

  phase phase_ = phase::starting;
  std::uint32_t id_ = 0;
  bool upgrade_ = false;
  bool streamLive_ = false;  // the tunnel still has the stream open
  bool gaveUp_ = false;      // reset before the tunnel gave its id
  bool requestEnded_ = false;
  bool reading_ = false, writing_ = false;
  bool lingering_ = false;
  std::size_t discarded_ = 0;
  bool keepAfter_ = false;
  std::size_t allowance_ = 0;  // body bytes the stream may send now
  std::string piece_;

  visitorAnswer answer_;
  bool answerEnded_ = false;
  std::uint64_t received_ = 0;  // answer body bytes from the tunnel
  std::deque<pendingWrite> out_;
  std::size_t inFlight_ = 0;  // entries of out_ being written
  std::vector<asio::const_buffer> gather_;
  bool visitorEnded_ = false, appEndSeen_ = false;

  int status_ = 0;
  std::uint64_t bytesIn_ = 0, bytesOut_ = 0;
  std::optional<std::chrono::nanoseconds> took_;
};

}  // namespace server
