// The public listener: HTTP/1.1 with keep-alive, over TCP or TLS. Each request is routed by
// its Host to a tunnel, sent as a Request message, and answered with the tunnel client's
// Response.

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "server/handoff.h"
#include "server/http_date.h"
#include "server/http_framing.h"
#include "server/routing.h"
#include "server/state.h"
#include "server/tls_credentials.h"
#include "server/translate.h"
#include "server/tunnel_side.h"
#include "server/visitor_access.h"
#include "server/visitor_stream.h"
#include "text/quote.h"

namespace server {

namespace {

// Bytes asked of the socket at a time while a request's head is awaited.
constexpr std::size_t headReadSize = 16 * 1024;
// How long, and for how many bytes, a refused request's connection is read before it closes.
constexpr std::chrono::seconds lingerTime{2};
constexpr std::size_t lingerBytes = 1 << 20;
// How long a request waits for room in the memory for bodies before it is refused.
constexpr std::chrono::seconds bodyMemoryWait{2};
// What the Request message adds to the head as read: the forwarded fields and the members.
constexpr std::size_t forwardedHeadBytes = 512;
// The most one read of a body asks of the socket (Beast's read size).
constexpr std::size_t readSizeMax = 65536;

// A message to the tunnel client with the budget it takes: given back when the last
// reference to the message goes, once it has been written (or withdrawn).
struct heldMessage {
  std::string text;
  bodyHold hold;
};

std::string secondsText(std::chrono::milliseconds d) {
  return durationText(d);
}

template <class Stream>
class publicSession : public std::enable_shared_from_this<publicSession<Stream>> {
  static constexpr bool overTls = std::is_same_v<Stream, tlsStream>;

 public:
  publicSession(serverState& st, Stream&& stream, tlsHold tls)
      : st_(st), stream_(std::move(stream)), tls_(std::move(tls)), timer_(stream_.get_executor()) {
    beast::error_code ec;
    auto ep = socket().remote_endpoint(ec);
    if (!ec) {
      peer_ = ep.address().to_string();
      loopback_ =
          ep.address().is_loopback() ||
          (ep.address().is_v6() && ep.address().to_v6().is_v4_mapped() &&
           asio::ip::make_address_v4(asio::ip::v4_mapped, ep.address().to_v6()).is_loopback());
    }
  }

  // A new connection: the TLS handshake when there is one, then the first request.
  void start() {
    track();
    if constexpr (overTls) {
      lowest().expires_after(st_.settings.headerTimeout);
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = shared_from_this()](beast::error_code ec) {
                                if (ec) return self->close();
                                self->readHeader();
                              });
    } else {
      readHeader();
    }
  }

  // A connection whose first request the shared listener has received (found and left in
  // the buffer).
  void startWith(requestHead&& head) {
    track();
    buffer_ = std::move(head.buffer);
    readHeader();
  }

  ~publicSession() { st_.removeConnection(connection_); }

 private:
  using std::enable_shared_from_this<publicSession<Stream>>::shared_from_this;
  plainStream& lowest() { return beast::get_lowest_layer(stream_); }
  tcpSocket& socket() { return lowest().socket(); }

  void track() {
    std::weak_ptr<publicSession> weak = shared_from_this();
    connection_ = st_.addConnection([weak] {
      if (auto self = weak.lock())
        asio::post(self->stream_.get_executor(), [self] { self->stop(); });
    });
  }

  // A drain: close now when idle, else after the answer in progress.
  void stop() {
    stopping_ = true;
    if (!busy_) close();
  }

  void close() {
    beast::error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().close();
  }

  void readHeader() {
    if (stopping_ || st_.draining) return close();
    parser_.emplace();
    // The head is checked and measured before the parser sees it (headFinder).
    parser_->header_limit(static_cast<std::uint32_t>(maxTarget + maxFields + 1024));
    // -max-body is for base exchanges only: set once the tunnel is known.
    parser_->body_limit(boost::none);
    finder_.reset();
    headRequest_ = false;
    lowest().expires_after(st_.settings.headerTimeout);
    lookForHead();
  }

  std::string_view buffered() const {
    const auto data = buffer_.cdata();
    return {static_cast<const char*>(data.data()), data.size()};
  }

  // Looks for the end of the head in what has arrived (a pipelined request may be there
  // already), reading more until it is found or refused.
  void lookForHead() {
    auto found = finder_.look(buffered());
    if (!found) {
      stream_.async_read_some(buffer_.prepare(headReadSize),
                              [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                // Idle, slow or vanished clients just lose the connection.
                                if (ec) return self->close();
                                self->buffer_.commit(n);
                                self->lookForHead();
                              });
      return;
    }
    if (!found->has_value()) {
      begin();
      headRequest_ = buffered().starts_with("HEAD ");
      return answerError(found->error(), errorKind::badRequest);
    }
    onHead(**found);
  }

  void onHead(headFinder::found head) {
    buffer_.consume(head.skip);
    headRequest_ = buffered().starts_with("HEAD ");
    if (otherHttpVersion(buffered())) {
      begin();
      return answerError(505, errorKind::badRequest,
                         "This server speaks HTTP/1.1 and HTTP/1.0 only.");
    }
    beast::error_code ec;
    headBytes_ = head.size + forwardedHeadBytes;
    const auto used = parser_->put(asio::buffer(buffer_.data().data(), head.size), ec);
    const bool parsed = !ec && used == head.size && parser_->is_header_done();
    if (parsed && st_.settings.onePort && handOverToTunnelSide()) return;
    // Moved with its head unread, which the new session reads again.
    if (parsed && moveToTunnelHome()) return;
    buffer_.consume(used);
    begin();
    if (!parsed) return answerError(400, errorKind::badRequest, "Malformed HTTP request.");
    auto& req = parser_->get();
    parsedHead h;
    h.method = req.method_string();
    h.target = req.target();
    h.version = req.version();
    for (const auto& f : req) h.fields.emplace_back(f.name_string(), f.value());
    auto route = routeRequest(h);
    if (!route) return answerError(route.error(), errorKind::badRequest);
    route_ = std::move(*route);
    if (streamingTunnel()) return startStream();
    if (parser_->content_length().value_or(0) > st_.settings.maxBody) {
      return answerError(413, errorKind::tooLarge,
                         "The request body is larger than this server accepts (" +
                             std::to_string(st_.settings.maxBody) + " bytes).");
    }
    parser_->body_limit(st_.settings.maxBody);
    admit();
  }

  // What a body of n bytes and the message carrying it may take at most.
  std::uint64_t bodyNeed(std::uint64_t n) const { return n + requestMessageBound(n, headBytes_); }

  // Takes room in the memory for bodies for the request's body (as long as the head says; a
  // body of unknown length from nothing, growing as it comes), waiting a moment when there is
  // none.
  void admit() {
    const std::uint64_t need = bodyNeed(parser_->content_length().value_or(0));
    if (need > bodyBudget::smallHold && need > st_.bodyMemory.largestHold()) {
      return answerError(413, errorKind::bodyMemory,
                         "The request body is larger than this server can hold in memory (" +
                             std::to_string(st_.bodyMemory.limit()) + " bytes for bodies).");
    }
    if (auto h = st_.bodyMemory.take(need)) {
      hold_ = std::move(*h);
      return afterAdmit();
    }
    // The parser made room for the body at the head; a request that waits holds none.
    letGo(parser_->get().body());
    budgetWaiting_ = true;
    timer_.expires_after(bodyMemoryWait);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || !self->budgetWaiting_) return;
      self->budgetWaiting_ = false;
      self->st_.bodyMemory.cancel(self->budgetTicket_);
      self->refuseForMemory();
    });
    waitForRoom(need);
  }

  void waitForRoom(std::uint64_t need) {
    std::weak_ptr<publicSession> weak = shared_from_this();
    budgetTicket_ = st_.bodyMemory.whenFreed([weak, need] {
      if (auto self = weak.lock())
        asio::post(self->stream_.get_executor(), [self, need] { self->retryAdmit(need); });
    });
    // Room may have come between the last try and the wait.
    if (auto h = st_.bodyMemory.take(need)) admitted(std::move(*h));
  }

  void retryAdmit(std::uint64_t need) {
    if (!budgetWaiting_) return;
    if (auto h = st_.bodyMemory.take(need)) return admitted(std::move(*h));
    waitForRoom(need);
  }

  void admitted(bodyHold h) {
    st_.bodyMemory.cancel(budgetTicket_);
    budgetWaiting_ = false;
    timer_.cancel();
    hold_ = std::move(h);
    if (auto length = parser_->content_length()) parser_->get().body().reserve(*length);
    afterAdmit();
  }

  void refuseForMemory() {
    st_.metrics.error(errorKind::bodyMemory);
    auto a = serverAnswer(503, "The server's memory for request bodies (" +
                                   std::to_string(st_.bodyMemory.limit()) +
                                   " bytes) is in use by other requests. Try again in a moment.");
    a.fields.emplace_back("Retry-After", "1");
    // A body not read whole is still arriving.
    const bool unread = !parser_->is_done();
    lingerOnClose_ = unread;
    write(std::move(a), unread);
  }

  void afterAdmit() {
    if (parser_->is_done()) {
      lowest().expires_never();
      return dispatch();
    }
    if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
      static const std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
      lowest().expires_after(st_.settings.requestTimeout);
      asio::async_write(stream_, asio::buffer(interim),
                        [self = shared_from_this()](beast::error_code ec, std::size_t) {
                          if (ec) return self->close();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  // A plain connection whose Host names a tunnel that works on another thread goes over to that
  // thread, once: its requests are then relayed without a hand-off between threads. (A TLS
  // stream cannot change its executor; it stays.)
  bool moveToTunnelHome() {
    if constexpr (overTls) {
      return false;
    } else {
      if (settled_) return false;
      settled_ = true;
      auto sub = subdomainOf(parser_->get()[http::field::host], st_.settings.domain);
      auto t = sub ? st_.tunnels.find(*sub) : nullptr;
      auto* home = t ? t->home() : nullptr;
      if (!home || home == &stream_.get_executor().context()) return false;
      beast::error_code ec;
      const auto protocol = socket().local_endpoint(ec).protocol();
      if (ec) return false;
      auto fd = lowest().release_socket().release(ec);
      if (ec) return true;  // the socket is gone: so is the connection
      tcpSocket moved(home->get_executor());
      moved.assign(protocol, fd, ec);
      if (ec) {
        ::close(fd);
        return true;
      }
      auto next = std::make_shared<publicSession>(st_, plainStream(std::move(moved)), nullptr);
      next->settled_ = true;
      asio::post(*home, [next, head = requestHead{std::move(buffer_)}]() mutable {
        next->startWith(std::move(head));
      });
      return true;
    }
  }

  // On the shared port a proxy may send a tunnel upgrade on a connection that carried visitors'
  // requests before: the tunnel side takes the connection over.
  bool handOverToTunnelSide() {
    const auto& req = parser_->get();
    if (!isTunnelRequest(req[http::field::host], req.target(), st_.settings.domain)) return false;
    std::string peer = peerOf(socket());
    http::request<http::empty_body> upgrade(std::move(parser_->release().base()));
    if constexpr (overTls) {
      serveTunnelUpgrade(st_, std::move(stream_), std::move(tls_), std::move(upgrade),
                         std::move(peer));
    } else {
      serveTunnelUpgrade(st_, std::move(stream_), std::move(upgrade), std::move(peer));
    }
    return true;
  }

  void begin() {
    busy_ = true;
    ++st_.inFlight;
    started_ = std::chrono::steady_clock::now();
    startedWall_ = std::chrono::system_clock::now();
    subdomain_.clear();
    visitor_.clear();
    lingerOnClose_ = false;
    route_ = {};
    tunnel_.reset();
    awaitingAnswer_ = false;
  }

  void readBody() {
    lowest().expires_after(st_.settings.requestTimeout);
    readBodyPart();
  }

  // In parts, so that a body of unknown length takes room before it grows: its string is
  // grown here, by doubling, ahead of what the next read can bring.
  void readBodyPart() {
    if (!parser_->content_length()) {
      auto& body = parser_->get().body();
      const std::size_t margin = readSizeMax + buffer_.size();
      if (body.size() + margin > body.capacity()) {
        const std::size_t next = std::max(body.size() + margin, 2 * body.capacity());
        if (!hold_.resize(std::max(hold_.bytes(), bodyNeed(next)))) return refuseForMemory();
        body.reserve(next);
      }
    }
    http::async_read_some(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            if (ec) return self->onBody(ec, 0);
                            if (self->parser_->is_done()) return self->onBody({}, 0);
                            self->readBodyPart();
                          });
  }

  void onBody(beast::error_code ec, std::size_t) {
    if (ec == http::error::body_limit) {
      return answerError(413, errorKind::tooLarge,
                         "The request body is larger than this server accepts (" +
                             std::to_string(st_.settings.maxBody) + " bytes).");
    }
    if (ec == beast::error::timeout) {
      return answerError(408, errorKind::badRequest, "The request body came too slowly.");
    }
    if (ec) return answerError(400, errorKind::badRequest, "Malformed HTTP request.");
    lowest().expires_never();
    dispatch();
  }

  // The tunnel of the request's host, when its client took streams.
  std::shared_ptr<tunnel> streamingTunnel() const {
    auto sub = subdomainOf(route_.host, st_.settings.domain);
    if (!sub) return nullptr;
    auto t = st_.tunnels.find(*sub);
    return t && t->streaming() ? t : nullptr;
  }

  // On a switched tunnel the exchange is a stream, its body read as it goes through.
  void startStream() {
    lowest().expires_never();
    publicRequest pr;
    if (!admit(pr)) return;
    auto& req = parser_->get();
    const bool hasBody = !parser_->is_done();
    const bool upgrade = asksUpgrade(pr, req.version(), hasBody);
    streamRequestFacts facts{
        .method = std::string(req.method_string()),
        .target = std::string(req.target()),
        .referer = std::string(req[http::field::referer]),
        .userAgent = std::string(req[http::field::user_agent]),
        .peer = visitor_.empty() ? peer_ : visitor_,
        .subdomain = subdomain_,
        .version = req.version() == 10 ? 10u : 11u,
        .headRequest = headRequest_,
        .keepAlive = req.keep_alive(),
        .expectContinue = beast::iequals(req[http::field::expect], "100-continue"),
        .started = started_,
        .startedWall = startedWall_};
    auto head = streamRequestHead(pr, upgrade);
    auto self = shared_from_this();
    auto exchange = std::make_shared<visitorStream<Stream>>(
        st_, stream_, buffer_, tunnel_, std::move(facts),
        [self] { return self->stopping_ || self->st_.draining; },
        [self](bool keepAlive) { self->afterStream(keepAlive); });
    exchange->start(std::move(*parser_), std::move(head), upgrade);
  }

  void afterStream(bool keepAlive) {
    busy_ = false;
    --st_.inFlight;
    tunnel_.reset();
    if (!keepAlive || stopping_ || st_.draining) return close();
    if (buffer_.capacity() > 64 * 1024) buffer_.shrink_to_fit();
    readHeader();
  }

  // Fills pr from the request and finds its tunnel, checking the visitor against the tunnel's
  // rules; false when the request has been answered here.
  bool admit(publicRequest& pr) {
    auto& req = parser_->get();
    std::vector<std::string_view> authorization;
    for (const auto& f : req) {
      pr.fields.push_back({f.name_string(), f.value()});
      if (f.name() == http::field::authorization) authorization.push_back(f.value());
    }
    pr.method = req.method_string();
    pr.target = route_.target;
    pr.host = route_.host;
    pr.body = req.body();
    pr.peerAddress = peer_;
    pr.peerIsLoopback = loopback_;
    pr.overTls = overTls;
    pr.trustedProxies = &st_.settings.trustedProxies;
    const auto origin = originOf(pr);
    visitor_ = origin.visitorText;
    auto sub = subdomainOf(pr.host, st_.settings.domain);
    if (!sub) {
      answerError(404, errorKind::noTunnel, "Nothing is served at " + std::string(pr.host) + ".");
      return false;
    }
    subdomain_ = *sub;
    tunnel_ = st_.tunnels.find(subdomain_);
    if (!tunnel_) {
      answerError(404, errorKind::noTunnel,
                  "Tunnel " + subdomain_ + "." + st_.settings.domain +
                      " not found: no client is connected for the subdomain " + subdomain_ + ".");
      return false;
    }
    if (auto rules = tunnel_->visitorRulesIn(*st_.tokens())) {
      switch (checkVisitor(*rules, origin.visitor, authorization, st_.visitorLogins,
                           st_.visitorHashes)) {
        case visitorVerdict::forbidden:
          answerError(403, errorKind::forbidden,
                      "Your address " + visitor_ + " may not visit " + subdomain_ + "." +
                          st_.settings.domain + ".");
          return false;
        case visitorVerdict::unauthorized: {
          st_.metrics.error(errorKind::unauthorized);
          auto a = serverAnswer(401, "This tunnel asks for a user name and password.");
          a.fields.emplace_back("WWW-Authenticate",
                                basicChallenge(subdomain_ + "." + st_.settings.domain));
          write(std::move(a), !parser_->is_done());
          return false;
        }
        case visitorVerdict::busy: {
          auto a = serverAnswer(503, "Too many logins are being checked; try again in a moment.");
          a.fields.emplace_back("Retry-After", "1");
          write(std::move(a), !parser_->is_done());
          return false;
        }
        case visitorVerdict::allowed:
          pr.dropAuthorization = !rules->users.empty();
          break;
      }
    }
    return true;
  }

  void dispatch() {
    publicRequest pr;
    if (!admit(pr)) return;
    auto& req = parser_->get();
    bytesIn_ = req.body().size();
    id_ = st_.newRequestId();
    auto held = std::make_shared<heldMessage>();
    held->text = requestMessage(pr, id_);
    // The body now lives in the message; do not keep it twice while waiting.
    letGo(req.body());
    hold_.resize(held->text.capacity());
    held->hold = std::move(hold_);
    std::shared_ptr<const std::string> message(held, &held->text);
    sent_ = message;
    auto self = shared_from_this();
    const bool waiting = tunnel_->expect(id_, [self](tunnelAnswer a) {
      asio::post(self->stream_.get_executor(),
                 [self, a = std::move(a)]() mutable { self->onAnswer(std::move(a)); });
    });
    if (!waiting) {
      return answerError(502, errorKind::clientGone,
                         "The tunnel client went away before answering.");
    }
    timer_.expires_after(st_.settings.requestTimeout);
    timer_.async_wait([self](beast::error_code ec) {
      if (ec) return;  // the answer came first
      // Whoever takes the request from the tunnel answers it; if the answer is already on its
      // way, it wins.
      if (!self->tunnel_->take(self->id_)) return;
      self->answerError(504, errorKind::timeout,
                        "The tunnel client did not answer within " +
                            secondsText(self->st_.settings.requestTimeout) + ".");
    });
    tunnel_->send(std::move(message));
    awaitingAnswer_ = true;
    watchVisitor();
  }

  // While the answer is awaited, a visitor who leaves is noticed at once: the socket turns
  // readable with its end of file (or reset). Nothing is read; bytes of a next request, or
  // of TLS, end the watch for this exchange.
  void watchVisitor() {
    if (watching_) return;
    watching_ = true;
    socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      self->watching_ = false;
      if (ec || !self->awaitingAnswer_) return;
      char c;
      const auto n = ::recv(self->socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) return;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return self->watchVisitor();
      self->onVisitorGone();
    });
  }

  // The request is given up: not sent if it is still queued, its answer thrown away unread.
  void onVisitorGone() {
    if (!awaitingAnswer_ || !tunnel_ || !tunnel_->take(id_))
      return;  // the answer is on its way; writing it will fail
    awaitingAnswer_ = false;
    timer_.cancel();
    tunnel_->abandon(id_, sent_.lock());
    st_.metrics.error(errorKind::visitorGone);
    status_ = 499;  // as nginx logs a visitor who closed first
    bytesOut_ = 0;
    endExchange();
    close();
  }

  void onAnswer(tunnelAnswer a) {
    timer_.cancel();
    awaitingAnswer_ = false;
    if (a.dropped == answerDropped::tooLarge) {
      return write(serverAnswer(502,
                                "The tunnel client's answer is larger than this server "
                                "accepts (" +
                                    std::to_string(largestAnswerMessage(st_.settings.maxBody)) +
                                    " bytes of message)."),
                   false);
    }
    if (a.dropped == answerDropped::noMemory) {
      auto page = serverAnswer(503,
                               "The server's memory for answer bodies is in use by other "
                               "requests: this answer did not fit. Try again in a moment.");
      page.fields.emplace_back("Retry-After", "1");
      return write(std::move(page), false);
    }
    answerHold_ = std::move(a.hold);
    if (!a.answered) {
      return answerError(502, errorKind::clientGone,
                         "The tunnel client went away before answering.");
    }
    if (!a.unusable.empty()) {
      logEvent("tunnel " + subdomain_ + ": unusable response to " + id_ + ": " + a.unusable);
      return answerError(502, errorKind::badResponse,
                         "The tunnel client sent an answer that cannot be read.");
    }
    auto answer = answerFor(std::move(a.response), parser_->get().method_string());
    if (!answer) {
      logEvent("tunnel " + subdomain_ + ": bad response to " + id_ + ": " + answer.error().text);
      return answerError(502, errorKind::badResponse,
                         "The tunnel client sent an answer that is not valid HTTP.");
    }
    for (const auto& note : answer->notes) logEvent("tunnel " + subdomain_ + ": " + note);
    write(std::move(*answer), false);
  }

  void answerError(int status, errorKind kind, std::string text) {
    st_.metrics.error(kind);
    // After an error in the request itself the connection's state is unknown: close it.
    // So does an answer given before the body was read (a streamed request's refusal).
    const bool close = status == 400 || status == 408 || status == 413 || status == 414 ||
                       status == 431 || status == 501 || status == 505 || !parser_->is_done();
    lingerOnClose_ = close;
    write(serverAnswer(status, text), close);
  }

  void answerError(const requestRefusal& r, errorKind kind) { answerError(r.status, kind, r.text); }

  void write(publicAnswer a, bool closeAfter) {
    timer_.cancel();
    awaitingAnswer_ = false;
    const auto& req = parser_->get();
    response_ = {};
    response_.version(req.version() == 10 ? 10 : 11);
    response_.result(static_cast<unsigned>(a.status));
    bool dated = false;
    for (auto& [name, value] : a.fields) {
      dated |= beast::iequals(name, "Date");
      response_.insert(name, value);
    }
    if (!dated) response_.set(http::field::date, httpDateNow());
    // An answer to HEAD keeps its Content-Length but never has a body, whoever made it.
    if (headRequest_) a.body.clear();
    response_.body() = std::move(a.body);
    bytesOut_ = response_.body().size();
    status_ = a.status;
    keepAlive_ = !closeAfter && !stopping_ && !st_.draining && req.keep_alive();
    response_.keep_alive(keepAlive_);
    // A slow reader gets as long for the answer as the tunnel client had to give it.
    lowest().expires_after(st_.settings.requestTimeout);
    http::async_write(stream_, response_,
                      beast::bind_front_handler(&publicSession::onWrite, shared_from_this()));
  }

  void onWrite(beast::error_code ec, std::size_t) {
    endExchange();
    if (!ec && lingerOnClose_) return lingerThenClose();
    if (ec || !keepAlive_) return close();
    // Keep idle connections small: a large request may have grown the buffer.
    if (buffer_.capacity() > 64 * 1024) buffer_.shrink_to_fit();
    readHeader();
  }

  // The request's and the answer's bodies are let go.
  void endExchange() {
    logAccess();
    busy_ = false;
    --st_.inFlight;
    letGo(response_.body());
    response_ = {};
    letGo(parser_->get().body());
    hold_.release();
    answerHold_.release();
    tunnel_.reset();
  }

  // After refusing a request whose bytes may still be arriving: stop sending and read what comes
  // for a moment (RFC 9112 9.6), since closing with unread bytes resets the connection, and
  // some systems drop an answer not yet read when the reset comes.
  void lingerThenClose() {
    beast::error_code ignored;
    socket().shutdown(tcp::socket::shutdown_send, ignored);
    lowest().expires_after(lingerTime);
    discard(0);
  }

  void discard(std::size_t total) {
    if (total > lingerBytes) return close();
    buffer_.clear();
    stream_.async_read_some(
        buffer_.prepare(headReadSize),
        [self = shared_from_this(), total](beast::error_code ec, std::size_t n) {
          if (ec) return self->close();
          self->discard(total + n);
        });
  }

  void logAccess() {
    const auto took = std::chrono::steady_clock::now() - started_;
    st_.metrics.request(status_, bytesIn_, bytesOut_, took);
    if (!st_.accessLog.enabled()) {
      bytesIn_ = bytesOut_ = 0;
      return;
    }
    const auto& req = parser_->get();
    accessEntry e;
    e.at = startedWall_;
    e.peer = visitor_.empty() ? peer_ : visitor_;
    e.subdomain = subdomain_;
    e.method = req.method_string();
    e.target = req.target();
    e.version = req.version() == 10 ? 10 : 11;
    e.status = status_;
    e.bytes = bytesOut_;
    e.referer = req[http::field::referer];
    e.userAgent = req[http::field::user_agent];
    e.took = took;
    st_.accessLog.write(accessLine(e));
    bytesIn_ = bytesOut_ = 0;
  }

  serverState& st_;
  Stream stream_;
  tlsHold tls_;
  steadyTimer timer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  headFinder finder_;
  http::response<http::string_body> response_;
  std::string peer_ = "?";
  bool loopback_ = false;
  std::uint64_t connection_ = 0;
  bool busy_ = false, stopping_ = false, keepAlive_ = false;
  bool settled_ = false;  // on the thread it stays on

  // The request in progress.
  std::chrono::steady_clock::time_point started_;
  std::chrono::system_clock::time_point startedWall_;
  std::string subdomain_, id_;
  requestRoute route_;
  std::string visitor_;  // the visitor's address, as trusted proxies tell it
  bool headRequest_ = false;
  bool lingerOnClose_ = false;
  std::shared_ptr<tunnel> tunnel_;
  std::size_t headBytes_ = 0;
  bodyHold hold_;        // the request's body, then its message until that is sent
  bodyHold answerHold_;  // the answer's body, until it is written
  bool budgetWaiting_ = false;
  bodyBudget::ticket budgetTicket_ = 0;
  std::weak_ptr<const std::string> sent_;  // the Request message, while queued
  bool awaitingAnswer_ = false, watching_ = false;
  std::uint64_t bytesIn_ = 0, bytesOut_ = 0;
  int status_ = 0;
};

// GET /metrics, one request per connection.
class metricsSession : public std::enable_shared_from_this<metricsSession> {
 public:
  metricsSession(serverState& st, tcpSocket socket) : st_(st), stream_(std::move(socket)) {}

  // One deadline covers both reading and answering. A failed read gets no answer: its handler held
  // the last shared_ptr, so the session and its socket go with it.
  void start() {
    stream_.expires_after(st_.settings.headerTimeout);
    http::async_read(stream_, buffer_, request_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (!ec) self->answer();
                     });
  }

 private:
  void answer() {
    response_.version(11);
    response_.keep_alive(false);
    response_.set(http::field::date, httpDateNow());
    if (request_.target() == "/metrics" &&
        (request_.method() == http::verb::get || request_.method() == http::verb::head)) {
      response_.result(http::status::ok);
      response_.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
      response_.body() = st_.metrics.render() + st_.bodyMemory.metricsText();
    } else {
      response_.result(http::status::not_found);
      response_.set(http::field::content_type, "text/plain; charset=utf-8");
      response_.body() = "404 Not Found: metrics are at GET /metrics\n";
    }
    response_.prepare_payload();
    if (request_.method() == http::verb::head) response_.body().clear();
    http::async_write(stream_, response_,
                      [self = shared_from_this()](beast::error_code, std::size_t) {
                        beast::error_code ignored;
                        self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
                      });
  }

  serverState& st_;
  plainStream stream_;
  beast::flat_buffer buffer_;
  http::request<http::empty_body> request_;
  http::response<http::string_body> response_;
};

}  // namespace

void servePublicClient(serverState& st, tcpSocket socket, const tlsCredentials* tls) {
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  if (!tls) {
    std::make_shared<publicSession<plainStream>>(st, plainStream(std::move(socket)), nullptr)
        ->start();
    return;
  }
  auto context = tls->current();
  auto stream = tlsStream(std::move(socket), *context);
  std::make_shared<publicSession<tlsStream>>(st, std::move(stream), std::move(context))->start();
}

void servePublicRequest(serverState& st, plainStream&& stream, requestHead&& head) {
  std::make_shared<publicSession<plainStream>>(st, std::move(stream), nullptr)
      ->startWith(std::move(head));
}

void servePublicRequest(serverState& st, tlsStream&& stream, tlsHold tls, requestHead&& head) {
  std::make_shared<publicSession<tlsStream>>(st, std::move(stream), std::move(tls))
      ->startWith(std::move(head));
}

void serveMetricsClient(serverState& st, tcpSocket socket) {
  std::make_shared<metricsSession>(st, std::move(socket))->start();
}

}  // namespace server
