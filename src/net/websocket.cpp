#include "net/websocket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "net/websocket_answer_head.h"
#include "net/websocket_impl.h"
#include "text/base64.h"
#include "text/strings.h"

// g++ 12 reports Asio's coroutine frames (own operator new and delete) as mismatched when
// optimising; a known false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace net::websocket {

namespace {

std::string acceptKey(const std::string& key) {
  std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  return text::base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

bool isIPLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::string readErrorText(const error_code& ec) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    return closeErrorText(1006, "unexpected EOF");
  }
  return "read: " + ec.message();
}

}  // namespace

awaitable<Result<void>> connection::impl::open(url u, dialOptions opts) {
  tls = u.scheme == "wss";
  std::string host = u.hostname();
  std::string port = u.port().empty() ? (tls ? "443" : "80") : u.port();

  auto proxy = proxyFor(tls, host, port, opts.env);
  if (!proxy) co_return std::unexpected(proxy.error());
  if (*proxy && (*proxy)->scheme != "http" && (*proxy)->scheme != "socks5") {
    co_return fail("proxy: unknown scheme: " + (*proxy)->scheme);
  }
  std::string dialHost = *proxy ? (*proxy)->hostname() : host;
  std::string dialPort = *proxy ? (*proxy)->port() : port;
  if (dialPort.empty()) dialPort = (*proxy)->scheme == "socks5" ? "1080" : "80";
  std::string dialAddress = joinHostPort(dialHost, dialPort);

  auto [rec, endpoints] = co_await resolver.async_resolve(dialHost, dialPort, useTuple);
  if (timedOut) co_return fail("dial tcp " + dialAddress + ": i/o timeout");
  if (rec) co_return fail("dial tcp: lookup " + dialHost + ": " + rec.message());
  auto [cec, endpoint] = co_await asio::async_connect(socket(), endpoints, useTuple);
  if (timedOut) co_return fail("dial tcp " + dialAddress + ": i/o timeout");
  if (cec) co_return fail("dial tcp " + dialAddress + ": " + cec.message());

  // A vanished server is noticed by keep-alive probes: the first after 15 s of silence,
  // then every 15 s. Small answers must not wait for Nagle's algorithm.
  error_code ignored;
  socket().set_option(tcp::no_delay(true), ignored);
  socket().set_option(asio::socket_base::keep_alive(true), ignored);
  int seconds = 15;
  ::setsockopt(socket().native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket().native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);

  if (*proxy) {
    Result<void> through;
    if ((*proxy)->scheme == "socks5") {
      through = co_await connectThroughSOCKS5(**proxy, host, port);
    } else {
      through = co_await connectThroughHTTP(**proxy, joinHostPort(host, port));
    }
    if (!through) co_return std::unexpected(through.error());
  }

  if (tls) {
    if (!pending.empty()) co_return fail("proxy: unexpected data after the CONNECT answer");
    stream->set_verify_mode(asio::ssl::verify_peer);
    stream->set_verify_callback(asio::ssl::host_name_verification(host));
    if (!isIPLiteral(host)) SSL_set_tlsext_host_name(stream->native_handle(), host.c_str());
    auto [hec] = co_await stream->async_handshake(asio::ssl::stream_base::client, useTuple);
    if (timedOut) co_return fail("tls: i/o timeout");
    if (hec) co_return fail("tls: " + hec.message());
  }
  co_return co_await upgrade(u, opts.userAgent);
}

awaitable<Result<void>> connection::impl::upgrade(const url& u, const std::string& userAgent) {
  unsigned char nonce[16];
  RAND_bytes(nonce, sizeof nonce);
  std::string key =
      text::base64Encode(std::string_view(reinterpret_cast<const char*>(nonce), sizeof nonce));
  std::string target = u.opaque.empty() ? u.escapedPath() : u.opaque;
  if (target.empty()) target = "/";
  if (!u.rawQuery.empty() || u.forceQuery) target += "?" + u.rawQuery;

  std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + u.host +
                    "\r\nUser-Agent: " + userAgent +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                    "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  auto [wec, wn] = co_await writeAll(asio::buffer(req));
  if (timedOut) co_return fail("websocket: handshake: i/o timeout");
  if (wec) co_return fail("websocket: handshake: " + wec.message());
  auto head = co_await readHead(tls);
  if (timedOut) co_return fail("websocket: handshake: i/o timeout");
  if (!head) co_return fail(head.error().text);
  auto answer = parseAnswerHead(*head);
  if (!answer) co_return fail("malformed HTTP response");

  bool upgradeOK = false, connectionOK = false, acceptOK = false;
  std::string want = acceptKey(key);
  for (const auto& [name, value] : answer->fields) {
    if (text::equalFold(name, "Upgrade") && hasToken(value, "websocket")) upgradeOK = true;
    if (text::equalFold(name, "Connection") && hasToken(value, "upgrade")) connectionOK = true;
    if (text::equalFold(name, "Sec-WebSocket-Accept") && value == want) acceptOK = true;
  }
  if (answer->status != 101 || !upgradeOK || !connectionOK || !acceptOK)
    co_return fail("websocket: bad handshake");
  // Frames the server sent right behind its answer.
  reader.feed(pending);
  pending.clear();
  co_return Result<void>{};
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

void connection::impl::endRead(Error err) {
  std::lock_guard lock(mu);
  if (!readErr) readErr = failure ? *failure : std::move(err);
  changed.notify_all();
}

awaitable<void> connection::impl::readLoop() {
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    while (auto ev = reader.next()) {
      if (auto* m = std::get_if<dataMessage>(&*ev)) {
        std::size_t queued;
        {
          std::lock_guard lock(mu);
          messages.push_back(std::move(m->payload));
          queued = messages.size();
          changed.notify_all();
        }
        // Let the reader catch up before taking in more.
        while (queued >= maxQueuedMessages && !failed) {
          readResume.expires_at(steadyClock::time_point::max());
          co_await readResume.async_wait(useTuple);
          std::lock_guard lock(mu);
          queued = messages.size();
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

awaitable<void> connection::impl::writeLoop() {
  std::string frame;
  while (!failed) {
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
    if (current) {
      // One frame at a time, so that a reply can go out between two frames of a message.
      std::size_t n = std::min(maxFramePayload, current->payload.size() - current->sent);
      bool last = current->sent + n == current->payload.size();
      frame.clear();
      appendFrame(frame, last, current->sent == 0 ? opText : opContinuation,
                  std::string_view(current->payload).substr(current->sent, n), newMaskKey());
      auto req = current;
      auto [ec, written] = co_await writeAll(asio::buffer(frame));
      if (failed) break;
      if (ec) {
        failConnection(Error{"write: " + ec.message()});
        break;
      }
      req->sent += n;
      if (last) {
        writeDeadline.cancel();
        current.reset();
        std::lock_guard lock(mu);
        req->result = Result<void>{};
        changed.notify_all();
      }
      continue;
    }
    {
      std::lock_guard lock(mu);
      if (!writes.empty()) {
        current = writes.front();
        writes.pop_front();
      }
    }
    if (current) {
      writeDeadline.expires_at(current->deadline);
      writeDeadline.async_wait([this, req = current](error_code ec) {
        if (!ec && current == req && !failed) failConnection(Error{"write: i/o timeout"});
      });
      continue;
    }
    writeSignal.expires_at(steadyClock::time_point::max());
    co_await writeSignal.async_wait(useTuple);
  }
}

// Ends everything on the I/O thread: closes the socket and fails the write in progress,
// every queued write and the reading (unless it has already ended).
void connection::impl::failConnection(Error err) {
  if (failed) return;
  failed = true;
  error_code ignored;
  socket().close(ignored);
  writeSignal.cancel();
  writeDeadline.cancel();
  readResume.cancel();
  for (auto& r : replies) r->doneSignal.cancel();
  std::lock_guard lock(mu);
  failure = err;
  if (current) current->result = std::unexpected(err);
  current.reset();
  for (auto& w : writes) w->result = std::unexpected(err);
  writes.clear();
  if (!readErr) readErr = err;
  changed.notify_all();
}

connection::connection(std::unique_ptr<impl> p) : impl_(std::move(p)) {}

connection::~connection() {
  close();
}

Result<std::string> connection::readMessage() {
  std::unique_lock lock(impl_->mu);
  impl_->changed.wait(lock, [&] { return !impl_->messages.empty() || impl_->readErr; });
  if (impl_->messages.empty()) return std::unexpected(*impl_->readErr);
  std::string m = std::move(impl_->messages.front());
  impl_->messages.pop_front();
  bool resume = impl_->messages.size() + 1 == maxQueuedMessages;
  lock.unlock();
  if (resume) asio::post(impl_->io, [p = impl_.get()] { p->readResume.cancel(); });
  return m;
}

Result<void> connection::writeText(std::string payload,
                                   std::chrono::steady_clock::time_point deadline) {
  auto req = std::make_shared<writeRequest>();
  req->payload = std::move(payload);
  req->deadline = deadline;
  std::unique_lock lock(impl_->mu);
  if (impl_->failure) return std::unexpected(*impl_->failure);
  if (impl_->closed) return fail("write: use of closed connection");
  impl_->writes.push_back(req);
  asio::post(impl_->io, [p = impl_.get()] { p->wakeWriter(); });
  impl_->changed.wait(lock, [&] { return req->result.has_value(); });
  return *req->result;
}

void connection::close() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
    // Writes still waiting for their turn fail now, whatever the I/O thread is doing.
    for (auto& w : impl_->writes) w->result = fail("write: use of closed connection");
    impl_->writes.clear();
    impl_->changed.notify_all();
  }
  asio::post(impl_->io,
             [p = impl_.get()] { p->failConnection(Error{"use of closed connection"}); });
  if (impl_->thread.joinable()) impl_->thread.join();
}

Result<std::shared_ptr<connection>> dial(const std::string& rawURL, const dialOptions& opts) {
  auto u = parseURL(rawURL);
  if (!u) return std::unexpected(u.error());
  if ((u->scheme != "ws" && u->scheme != "wss") || u->user) return fail("malformed ws or wss URL");

  auto p = std::make_unique<connection::impl>();
  p->tlsContext.set_default_verify_paths();
  // OpenSSL reads SSL_CERT_FILE from the process; honour the caller's environment too.
  if (std::string caFile = opts.env("SSL_CERT_FILE"); !caFile.empty()) {
    error_code ignored;
    p->tlsContext.load_verify_file(caFile, ignored);
  }
  p->stream.emplace(p->io, p->tlsContext);
  auto* ip = p.get();
  auto conn = std::make_shared<connection>(std::move(p));

  // Everything up to the upgrade answer runs under one limit, enforced by closing the socket.
  asio::steady_timer limit(ip->io, opts.timeout);
  limit.async_wait([ip](error_code ec) {
    if (ec) return;
    ip->timedOut = true;
    ip->resolver.cancel();
    error_code ignored;
    ip->socket().close(ignored);
  });
  std::optional<Result<void>> opened;
  asio::co_spawn(ip->io, ip->open(*u, opts), [&](std::exception_ptr e, Result<void> r) {
    limit.cancel();
    opened = e ? fail("websocket: dial failed") : std::move(r);
  });
  ip->io.run();
  ip->io.restart();
  if (!*opened) {
    ip->closed = true;  // nothing runs on the connection: the destructor has nothing to stop
    return std::unexpected(opened->error());
  }

  // From here one thread does all I/O of the connection; the readers and writers hand it work.
  asio::co_spawn(ip->io, ip->readLoop(), asio::detached);
  asio::co_spawn(ip->io, ip->writeLoop(), asio::detached);
  ip->thread = std::thread([ip] { ip->io.run(); });
  return conn;
}

}  // namespace net::websocket
