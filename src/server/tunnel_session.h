// The tunnel side for one kind of stream: the WebSocket upgrade at /connect with its checks,
// then one session per client that writes Request messages and reads Response messages.
// Included by one file per stream kind, so that the plain and the TLS instantiations, the
// heaviest code of the server to compile, build side by side.

#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <array>
#include <deque>
#include <optional>

#include "protocol/stream_heads.h"
#include "protocol/wire.h"
#include "server/answer_intake.h"
#include "server/handoff.h"
#include "server/routing.h"
#include "server/state.h"
#include "server/stream_tunnel.h"
#include "server/write_batch.h"
#include "text/quote.h"

namespace server::tunnelSide {

namespace websocket = beast::websocket;

// One tunnel client after its upgrade request passed the checks.
template <class Stream>
class tunnelSession : public tunnel, public std::enable_shared_from_this<tunnelSession<Stream>> {
 public:
  // tls: the certificates a TLS connection was made with, kept for as long as it lives.
  tunnelSession(serverState& st, Stream&& stream, std::string subdomain, std::string peer,
                std::shared_ptr<asio::ssl::context> tls)
      : tunnel(std::move(subdomain)),
        st_(st),
        ws_(std::move(stream)),
        home_(&ws_.get_executor().context()),
        intake_(st.bodyMemory, largestAnswerMessage(st.settings.maxBody),
                [this](const std::string& id) { return waitsFor(id); }),
        peer_(std::move(peer)),
        tls_(std::move(tls)) {}

  // Completes the upgrade; the subdomain is already claimed.
  void start(http::request<http::empty_body> upgrade) {
    beast::get_lowest_layer(ws_).expires_never();
    std::weak_ptr<tunnelSession> weak = self();
    ws_.next_layer().setOwner(weak, st_.settings.writeTimeout, [weak] {
      if (auto t = weak.lock()) {
        logEvent("tunnel " + t->subdomain() + ": a write took longer than the write timeout");
        t->abort();
      }
    });
    const auto ping = st_.settings.pingInterval;
    // Beast pings after half the idle time without a frame from the client and drops it when
    // the whole idle time passes without one.
    ws_.set_option(websocket::stream_base::timeout{st_.settings.headerTimeout, ping * 2, true});
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& r) { r.set(http::field::server, "pelorin-server"); }));
    // Messages are read in parts and limited by the intake, which keeps the tunnel when one
    // is too large; Beast's own limit would drop it.
    ws_.read_message_max(0);
    ws_.auto_fragment(false);
    ws_.async_accept(upgrade, beast::bind_front_handler(&tunnelSession::onAccept, self()));
  }

  asio::io_context* home() const override { return home_; }

  // Before start only: gives the connection back.
  Stream releaseStream() { return std::move(ws_.next_layer().next_layer()); }

  void send(std::shared_ptr<const std::string> message) override {
    asio::post(ws_.get_executor(), [self = self(), m = std::move(message)]() mutable {
      if (self->closed_) return;
      self->queue_.push_back(std::move(m));
      if (self->online_ && !self->writing_) self->writeNext();
    });
  }

  void abandon(const std::string&, std::shared_ptr<const std::string> message) override {
    if (!message) return;
    asio::post(ws_.get_executor(), [self = self(), m = std::move(message)] {
      // The front may be being written.
      auto from = self->queue_.begin() + (self->writing_ ? 1 : 0);
      auto it = std::find(from, self->queue_.end(), m);
      if (it != self->queue_.end()) self->queue_.erase(it);
    });
  }

  void goAway() override {
    asio::post(ws_.get_executor(), [self = self()] {
      self->closeWanted_ = true;
      self->maybeClose();
    });
  }

  void openStream(protocol::stream::RequestHead head, std::string first, bool end,
                  std::shared_ptr<streamVisitor> v) override {
    onTunnelThread([head = std::move(head), first = std::move(first), end,
                    v = std::move(v)](tunnelSession& t) mutable {
      if (t.closed_ || !t.streams_)
        return v->refused(502, "The tunnel client went away before answering.");
      t.streams_->open(std::move(head), std::move(first), end, std::move(v));
    });
  }

  void streamSend(std::uint32_t id, std::string piece, bool end) override {
    onTunnelThread([id, piece = std::move(piece), end](tunnelSession& t) mutable {
      if (t.streams_) t.streams_->send(id, std::move(piece), end);
    });
  }

  void streamReset(std::uint32_t id, protocol::stream::resetCode code,
                   std::string reason) override {
    onTunnelThread([id, code, reason = std::move(reason)](tunnelSession& t) {
      if (t.streams_) t.streams_->reset(id, code, reason);
    });
  }

  void streamDrained(std::uint32_t id, std::size_t n) override {
    onTunnelThread([id, n](tunnelSession& t) {
      if (t.streams_) t.streams_->drained(id, n);
    });
  }

 private:
  std::shared_ptr<tunnelSession> self() { return this->shared_from_this(); }

  // Runs f on the tunnel's thread, where the streams live, then writes what it queued.
  template <class F>
  void onTunnelThread(F&& f) {
    asio::post(ws_.get_executor(), [self = self(), f = std::forward<F>(f)]() mutable {
      f(*self);
      self->kick();
    });
  }

  void kick() {
    if (online_ && !writing_ && !closed_) writeNext();
  }

  void onAccept(beast::error_code ec) {
    if (ec) return finish("upgrade failed: " + ec.message());
    // The offer goes before every Request; a client that does not know it drops it.
    queue_.push_front(std::make_shared<const std::string>(
        protocol::stream::encodeHello({.Extensions = {std::string(protocol::stream::extensionName)},
                                       .Window = st_.settings.streamWindow})));
    online_ = true;
    counted_ = true;
    st_.metrics.tunnelUp();
    logEvent("tunnel online: " + subdomain() + " from " + peer_);
    read();
    if (!queue_.empty()) writeNext();
    maybeClose();
  }

  void read() {
    const auto room = intake_.room(ws_.read_size_hint(answerIntake::firstRead));
    ws_.async_read_some(asio::buffer(room.data(), room.size()),
                        beast::bind_front_handler(&tunnelSession::onRead, self()));
  }

  void onRead(beast::error_code ec, std::size_t n) {
    if (ec) {
      if (closing_) return finish("closed by the server");
      if (ec == websocket::error::closed) return finish("closed by the client");
      return finish(ec.message());
    }
    const auto step = intake_.arrived(n, ws_.is_message_done());
    if (step.skipBegan) onSkip();
    if (step.whole) {
      auto id = intake_.id();
      auto m = intake_.take();
      // Before the switch a binary message is read as text, as it always was.
      if (streams_ && ws_.got_binary()) {
        if (auto r = streams_->receive(m.text); !r) {
          logEvent("tunnel " + subdomain() +
                   ": a stream message that does not decode: " + r.error().text);
          streams_->lost("the tunnel client broke the stream framing");
          closeCode_ = websocket::close_code::protocol_error;
          closeWanted_ = true;
          maybeClose();
        }
        kick();
      } else {
        handleMessage(std::move(m.text), std::move(m.hold), id);
      }
    }
    read();
  }

  // A message is being thrown away unread: its request, when one waits, is answered by the
  // server.
  void onSkip() {
    const auto& id = intake_.id();
    const std::string which = id ? " to request " + text::quote(id->substr(0, 64)) : "";
    switch (intake_.dropped()) {
      case answerDropped::no:
        logEvent("tunnel " + subdomain() + ": ignored an answer" + which +
                 " that nobody waits for, unread");
        return;
      case answerDropped::tooLarge:
        st_.metrics.error(errorKind::answerTooLarge);
        logEvent("tunnel " + subdomain() + ": an answer" + which + " is larger than the " +
                 std::to_string(intake_.maxMessage()) +
                 " bytes a tunnel client may send (-max-body): thrown away");
        break;
      case answerDropped::noMemory:
        st_.metrics.error(errorKind::bodyMemory);
        logEvent("tunnel " + subdomain() + ": no room in the body memory for an answer" + which +
                 ": thrown away");
        break;
    }
    if (!id) return;
    if (auto waiting = take(*id)) (*waiting)(droppedAnswer(intake_.dropped()));
  }

  // A message from the client: an answer goes to the request waiting for it, also one that
  // names its request but cannot be read (that request gets a 502 at once); anything else is
  // logged and dropped, and the tunnel goes on. hold: the budget the message takes.
  void handleMessage(std::string&& message, bodyHold hold, const std::optional<std::string>& id) {
    // A body text with escapes is copied once while it is decoded: room for the copy first.
    if (message.size() > bodyBudget::smallHold && message.find('\\') != std::string::npos &&
        !hold.resize(hold.bytes() + message.size())) {
      st_.metrics.error(errorKind::bodyMemory);
      logEvent("tunnel " + subdomain() + ": no room in the body memory to decode an answer");
      if (auto waiting = id ? take(*id) : std::nullopt)
        (*waiting)(droppedAnswer(answerDropped::noMemory));
      return;
    }
    const std::size_t size = message.size();
    // A large message is taken over by its body; a small one is read where it is, so that a
    // hello is still there to be read as one.
    const bool tookOver = size > bodyBudget::smallHold;
    auto m = [&] {
      if (tookOver) return protocol::decodeResponse(std::move(message));
      return protocol::decodeResponse(std::string_view(message));
    }();
    if (!m) {
      st_.metrics.error(errorKind::badResponse);
      logEvent("tunnel " + subdomain() +
               ": ignored a message that is no response: " + m.error().text);
      return;
    }
    auto& resp = m->response;
    if (resp.Type == "hello") {
      if (tookOver)
        return logEvent("tunnel " + subdomain() + ": ignored a hello of more than 256 KiB");
      return onHello(message);
    }
    // What is left: the body's text and at most the rest of the message, decoded.
    hold.resize(resp.BodyB64.text().capacity() + (size - resp.BodyB64.size()));
    if (resp.Type != "response") {
      logEvent("tunnel " + subdomain() + ": ignored a message of type " + text::quote(resp.Type));
      return;
    }
    auto waiting = take(resp.ID);
    if (!waiting) {
      if (!m->unusable.empty()) st_.metrics.error(errorKind::badResponse);
      logEvent("tunnel " + subdomain() + ": ignored a" + (m->unusable.empty() ? "" : "n unusable") +
               " response for unknown or finished request " + text::quote(resp.ID.substr(0, 64)) +
               (m->unusable.empty() ? "" : ": " + m->unusable));
      return;
    }
    (*waiting)(tunnelAnswer{true, std::move(resp), std::move(m->unusable), answerDropped::no,
                            std::move(hold)});
  }

  // The first hello of the client: naming the extension, it switches the tunnel to streams.
  void onHello(std::string_view message) {
    if (helloSeen_) return logEvent("tunnel " + subdomain() + ": ignored a second hello");
    helloSeen_ = true;
    auto hello = protocol::stream::decodeHello(message);
    if (!hello)
      return logEvent("tunnel " + subdomain() +
                      ": ignored a hello that does not decode: " + hello.error().text);
    if (!protocol::stream::names(*hello, protocol::stream::extensionName))
      return logEvent("tunnel " + subdomain() + ": the client takes no stream extension");
    std::weak_ptr<tunnelSession> weak = self();
    streams_ = std::make_unique<streamTunnel>(
        st_.settings.streamWindow, hello->Window, [weak](std::string_view text) {
          if (auto t = weak.lock()) logEvent("tunnel " + t->subdomain() + ": " + std::string(text));
        });
    switchToStreams(hello->Window);
    logEvent("tunnel " + subdomain() + ": streams on (stream/1, client window " +
             std::to_string(hello->Window) + ")");
  }

  // Writes what is ready: Requests first, then the streams' frames in the order their
  // multiplexer takes them. Small ones go into the batch beneath one after another and leave
  // together; a large one, or one that finds the batch full, is the one write in progress, so
  // that a frame is taken only when the socket can have it and a small answer never waits
  // behind more than the piece being written. With other streams open, the batch waits for the
  // rest of the turn, where their visitors' requests may come too; a lone one goes at once.
  void writeNext() {
    auto& batch = ws_.next_layer();
    writeReady();
    batch.send(streams_ && streams_->openStreams() > 1);
  }

  void writeReady() {
    auto& batch = ws_.next_layer();
    while (!writing_ && !closing_ && !closed_) {
      if (!queue_.empty()) {
        const auto& m = *queue_.front();
        ws_.text(true);
        if (m.size() > batch.smallWrite || !batch.room())
          return startWrite(true, std::array{asio::buffer(m)});
        ws_.write(asio::buffer(m), writeError_);
        if (writeFailed()) return;
        queue_.pop_front();
        continue;
      }
      frame_ = streams_ ? streams_->nextFrame() : std::nullopt;
      if (!frame_) return;
      ws_.binary(true);
      const std::array frame{asio::buffer(frame_->header), asio::buffer(frame_->piece)};
      if (asio::buffer_size(frame) > batch.smallWrite || !batch.room())
        return startWrite(false, frame);
      ws_.write(frame, writeError_);
      if (writeFailed()) return;
      frame_.reset();
    }
  }

  // A write into the batch fails only once the connection has: the tunnel ends.
  bool writeFailed() {
    if (!writeError_) return false;
    abort();
    return true;
  }

  template <class Buffers>
  void startWrite(bool text, const Buffers& buffers) {
    writing_ = true;
    writingText_ = text;
    ws_.async_write(buffers, beast::bind_front_handler(&tunnelSession::onWrite, self()));
  }

  void onWrite(beast::error_code ec, std::size_t) {
    writing_ = false;
    if (ec) {
      abort();
      return;
    }
    if (writingText_) queue_.pop_front();
    frame_.reset();
    if (!closed_) writeNext();
    if (!writing_) maybeClose();
  }

  void maybeClose() {
    if (!closeWanted_ || !online_ || writing_ || closing_ || closed_) return;
    closing_ = true;
    ws_.async_close(closeCode_, [self = self()](beast::error_code) { self->abort(); });
  }

  // Ends the connection at once; the pending read then fails and finishes the session.
  void abort() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
    if (!online_) finish("closed");
  }

  void finish(const std::string& why) {
    if (closed_) return;
    closed_ = true;
    queue_.clear();
    st_.tunnels.release(*this);
    if (streams_) streams_->lost("the tunnel ended");
    if (counted_) {
      st_.metrics.tunnelDown();
      logEvent("tunnel offline: " + subdomain() + " (" + why + ")");
    }
    endPending();
  }

  serverState& st_;
  websocket::stream<writeBatch<Stream>> ws_;
  asio::io_context* home_;
  beast::error_code writeError_;
  answerIntake intake_;
  std::string peer_;
  std::shared_ptr<asio::ssl::context> tls_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  // Once the client's hello named the extension; lives on the tunnel's thread.
  std::unique_ptr<streamTunnel> streams_;
  std::optional<protocol::stream::outgoingFrame> frame_;  // the frame being written
  websocket::close_code closeCode_ = websocket::close_code::going_away;
  bool helloSeen_ = false, writingText_ = false;
  bool online_ = false, counted_ = false, writing_ = false;
  bool closeWanted_ = false, closing_ = false, closed_ = false;
};

// Reads the upgrade request of a new tunnel connection (after TLS, when in use) and either
// refuses it with an HTTP status or hands the connection to a tunnelSession.
template <class Stream>
class upgradeCheck : public std::enable_shared_from_this<upgradeCheck<Stream>> {
 public:
  upgradeCheck(serverState& st, Stream&& stream, std::string peer,
               std::shared_ptr<asio::ssl::context> tls = nullptr)
      : st_(st),
        stream_(std::in_place, std::move(stream)),
        peer_(std::move(peer)),
        tls_(std::move(tls)) {}

  void start() {
    beast::get_lowest_layer(*stream_).expires_after(st_.settings.headerTimeout);
    if constexpr (std::is_same_v<Stream, tlsStream>) {
      stream_->async_handshake(asio::ssl::stream_base::server,
                               [self = this->shared_from_this()](beast::error_code ec) {
                                 if (!ec) self->readRequest();
                               });
    } else {
      readRequest();
    }
  }

 private:
  void readRequest() {
    parser_.header_limit(16 * 1024);
    http::async_read(
        *stream_, buffer_, parser_,
        [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
          if (!ec) return self->check(self->parser_.release());
          // A peer that went away or ran out of time gets nothing; a request
          // that is not HTTP is refused.
          if (ec == http::error::header_limit)
            return self->refuse(431, "header fields too large",
                                "The upgrade request's header fields are too large.");
          if (ec.category() == make_error_code(http::error::end_of_stream).category() &&
              ec != http::error::end_of_stream && ec != http::error::partial_message)
            return self->refuse(400, "malformed HTTP request", "This is not an HTTP request.");
        });
  }

 public:
  // The upgrade request, read here or by the shared listener.
  void check(http::request<http::empty_body> request) {
    beast::get_lowest_layer(*stream_).expires_after(st_.settings.headerTimeout);
    if (!websocket::is_upgrade(request))
      return refuse(400, "not a WebSocket upgrade",
                    "This is the tunnel endpoint: connect with a WebSocket to /connect.");
    // The target holds the token: it is never logged.
    auto target = parseConnectTarget(request.target());
    if (!target)
      return refuse(404, "not the /connect endpoint", "The tunnel endpoint is /connect.");
    auto tokens = st_.tokens();
    std::string subdomain = target->subdomain;
    for (char& c : subdomain)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!validLabel(subdomain)) {
      return refuse(
          400,
          "subdomain " + text::quote(target->subdomain.substr(0, 80)) + " is not a valid DNS label",
          "The subdomain " + text::quote(target->subdomain) +
              " is not a valid DNS label (letters, digits and -, at most 63).");
    }
    const auto decision = tokens->decide(target->token, subdomain);
    switch (decision.outcome) {
      case tokenSet::verdict::badToken:
        return refuse(401, "unknown token", "Unknown token.");
      case tokenSet::verdict::subdomainNotAllowed:
        return refuse(403, "subdomain " + subdomain + " not allowed for its token",
                      "This token may not use the subdomain " + subdomain + ".");
      case tokenSet::verdict::allowed:
        break;
    }
    if (st_.draining)
      return refuse(503, "the server is shutting down", "The server is shutting down.");
    auto session =
        std::make_shared<tunnelSession<Stream>>(st_, std::move(*stream_), subdomain, peer_, tls_);
    session->admit(tokenSet::hash(target->token), decision.rules);
    if (!st_.tunnels.claim(session)) {
      // The session never started: take its stream back to answer the refusal.
      stream_.emplace(session->releaseStream());
      return refuse(409, "subdomain " + subdomain + " is held by another client",
                    "The subdomain " + subdomain + " is in use by another client.");
    }
    session->start(std::move(request));
  }

 private:
  // Answers with status and text, and logs the refusal with its cause; a flood of like ones
  // from one address makes a line every ten seconds with their count.
  void refuse(int status, const std::string& cause, std::string text) {
    const std::string code = std::to_string(status);
    // By address and status, not port or subdomain, which a flood can change at will.
    const std::string key = peer_.substr(0, peer_.rfind(':')) + " " + code;
    for (const auto& line : st_.refusals.note(
             key, "refused a tunnel client from " + peer_ + " with " + code + ": " + cause,
             logLimiter::clock::now()))
      logEvent(line);
    auto res =
        std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
    res->set(http::field::server, "pelorin-server");
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->keep_alive(false);
    res->body() = std::move(text) + "\n";
    res->prepare_payload();
    http::async_write(*stream_, *res,
                      [self = this->shared_from_this(), res](beast::error_code, std::size_t) {
                        beast::error_code ignored;
                        beast::get_lowest_layer(*self->stream_)
                            .socket()
                            .shutdown(tcp::socket::shutdown_both, ignored);
                      });
  }

  serverState& st_;
  std::optional<Stream> stream_;
  beast::flat_buffer buffer_;
  http::request_parser<http::empty_body> parser_;
  std::string peer_;
  std::shared_ptr<asio::ssl::context> tls_;
};

}  // namespace server::tunnelSide
