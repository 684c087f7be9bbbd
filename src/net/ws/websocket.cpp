/*
 * Opens a client WebSocket connection: the caller's thread blocks in dial while the network steps
 * run as a coroutine on the loop's thread. dial checks the URL and turns exceptions into errors,
 * dialUnchecked builds the connection and waits, and open goes through proxy lookup, TCP connect,
 * proxy tunnel, TLS and HTTP upgrade in that order. One timer spans these steps and ends them by
 * closing the socket. Bytes read past an HTTP head stay in pending, and upgrade hands what is left
 * there to the frame reader.
 */
#include "net/ws/websocket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>

#include "base/wake_flag.h"
#include "net/ws/websocket_answer_head.h"
#include "net/ws/websocket_impl.h"
#include "text/base64.h"
#include "text/strings.h"

namespace net::websocket {

namespace {

// The hash runs over the base64 text of the key as sent, not over the 16 bytes it encodes. The
// 20-byte digest becomes 28 characters.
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

}  // namespace

// u and opts are taken by value because the handler that starts this coroutine returns at its
// first suspension. After a wait, timedOut() is asked before the error code: the timer closes the
// socket, so the code would only tell of an aborted operation.
awaitable<Result<void>> connection::impl::open(url u, dialOptions opts) {
  tls = u.scheme == "wss";
  std::string host = u.hostname();
  std::string port = u.port().empty() ? (tls ? "443" : "80") : u.port();

  // Three outcomes: an error, an empty value (dial the host itself) or a proxy's URL.
  auto proxy = proxyFor(tls, host, port, opts.env);
  if (!proxy) co_return std::unexpected(proxy.error());
  if (*proxy && (*proxy)->scheme != "http" && (*proxy)->scheme != "socks5") {
    co_return fail("proxy: unknown scheme: " + (*proxy)->scheme);
  }
  std::string dialHost = *proxy ? (*proxy)->hostname() : host;
  std::string dialPort = *proxy ? (*proxy)->port() : port;
  // Only a proxy's port can be empty here, since port has had its default, so the proxy may be
  // dereferenced.
  if (dialPort.empty()) dialPort = (*proxy)->scheme == "socks5" ? "1080" : "80";
  std::string dialAddress = joinHostPort(dialHost, dialPort);

  auto [rec, endpoints] = co_await resolver.async_resolve(dialHost, dialPort, useTuple);
  if (timedOut()) co_return fail("dial tcp " + dialAddress + ": i/o timeout");
  if (rec) co_return fail("dial tcp: lookup " + dialHost + ": " + rec.message());
  auto [cec, endpoint] = co_await asio::async_connect(socket(), endpoints, useTuple);
  if (timedOut()) co_return fail("dial tcp " + dialAddress + ": i/o timeout");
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
    // The handshake reads from the socket and not from pending, so bytes left there would be
    // missing from the TLS stream. Without TLS they may stay: readHead looks at pending before it
    // reads.
    if (!pending.empty()) co_return fail("proxy: unexpected data after the CONNECT answer");
    stream->set_verify_mode(asio::ssl::verify_peer);
    // The certificate must match the URL's host, even when the TCP connection goes to a proxy.
    stream->set_verify_callback(asio::ssl::host_name_verification(host));
    // Server name indication carries DNS names only, so an IP address is not sent.
    if (!isIPLiteral(host)) SSL_set_tlsext_host_name(stream->native_handle(), host.c_str());
    auto [hec] = co_await stream->async_handshake(asio::ssl::stream_base::client, useTuple);
    if (timedOut()) co_return fail("tls: i/o timeout");
    if (hec) co_return fail("tls: " + hec.message());
  }
  co_return co_await upgrade(u, opts.userAgent);
}

awaitable<std::tuple<error_code, std::size_t>> connection::impl::writeAll(asio::const_buffer b) {
  if (tls) co_return co_await asio::async_write(*stream, b, useTuple);
  co_return co_await asio::async_write(socket(), b, useTuple);
}

// Returns the head with its closing blank line and leaves what follows in pending: "HTTP/1.1 101
// OK\r\n\r\nAB" leaves "AB".
awaitable<Result<std::string>> connection::impl::readHead(bool overTLS) {
  char chunk[4096];
  for (;;) {
    if (auto end = pending.find("\r\n\r\n"); end != std::string::npos) {
      std::string head = pending.substr(0, end + 4);
      pending.erase(0, end + 4);
      co_return head;
    }
    // Checked only while the blank line is missing, before the next read. At exactly maxAnswerHead
    // bytes one more read is made, so an accepted head can be up to 4096 bytes longer than the
    // limit.
    if (pending.size() > maxAnswerHead) co_return fail("answer head too large");
    // (g++ 12 mishandles co_await inside a conditional expression.)
    std::tuple<error_code, std::size_t> got;
    // tls is already true before the handshake, so the caller has to say whether this head comes
    // through the TLS stream or in clear.
    if (overTLS) {
      got = co_await readSome(asio::buffer(chunk));
    } else {
      got = co_await socket().async_read_some(asio::buffer(chunk), useTuple);
    }
    auto [ec, n] = got;
    if (ec) co_return fail(ec == asio::error::eof ? "unexpected EOF" : ec.message());
    pending.append(chunk, n);
  }
}

awaitable<Result<void>> connection::impl::upgrade(const url& u, const std::string& userAgent) {
  unsigned char nonce[16];
  RAND_bytes(nonce, sizeof nonce);
  std::string key =
      text::base64Encode(std::string_view(reinterpret_cast<const char*>(nonce), sizeof nonce));
  std::string target = u.opaque.empty() ? u.escapedPath() : u.opaque;
  if (target.empty()) target = "/";
  // An empty path with the query x=1 gives "/?x=1"; forceQuery keeps a bare "?" when the query is
  // empty.
  if (!u.rawQuery.empty() || u.forceQuery) target += "?" + u.rawQuery;

  std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + u.host +
                    "\r\nUser-Agent: " + userAgent +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                    "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  auto [wec, wn] = co_await writeAll(asio::buffer(req));
  if (timedOut()) co_return fail("websocket: handshake: i/o timeout");
  if (wec) co_return fail("websocket: handshake: " + wec.message());
  auto head = co_await readHead(tls);
  if (timedOut()) co_return fail("websocket: handshake: i/o timeout");
  if (!head) co_return fail(head.error().text);
  auto answer = parseAnswerHead(*head);
  if (!answer) co_return fail("malformed HTTP response");

  // The fields may come in any order, and names match in any letter case, but the accept value
  // must match exactly.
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

namespace {

// Blocks until the loop has run open, so on the loop's own thread it would wait forever for a
// handler that cannot start.
Result<std::shared_ptr<connection>> dialUnchecked(const std::shared_ptr<clientLoop>& loop,
                                                  const url& u, const dialOptions& opts) {
  auto p = std::make_unique<connection::impl>(loop);
  // Reading the system's trust roots takes tens of milliseconds: only a wss:// dial needs them.
  if (u.scheme == "wss") {
    // A failed load is not reported here: a missing root shows up as a failed handshake, as open
    // demands a verified peer.
    error_code ignored;
    p->tlsContext.set_default_verify_paths(ignored);
    // OpenSSL reads SSL_CERT_FILE from the process; honour the caller's environment too.
    if (std::string caFile = opts.env("SSL_CERT_FILE"); !caFile.empty()) {
      p->tlsContext.load_verify_file(caFile, ignored);
    }
  }
  p->stream.emplace(p->io, p->tlsContext);
  p->onMessage = opts.onMessage;
  p->moreWritesMayFollow = opts.moreWritesMayFollow;
  auto* ip = p.get();
  // The connection takes p over as a shared_ptr, and shared_from_this below works only once such
  // an owner exists.
  auto conn = std::make_shared<connection>(std::move(p));
  // Handlers on the loop hold the inside by its address: it lives as long as the loop.
  loop->keep(ip->shared_from_this());

  // Everything up to the upgrade answer runs under one limit, enforced by closing the socket.
  std::optional<Result<void>> opened;
  wakeFlag done;
  // u and opts are copied, while opened and done stay on the waiting caller's stack.
  asio::post(ip->io, [ip, u, opts, &opened, &done] {
    ip->dialLimit.expires_after(opts.timeout);
    ip->dialLimit.async_wait([ip](error_code ec) {
      // Cancelling the timer sets ec. A wait that had already expired arrives without an error,
      // and then link decides.
      if (ec || ip->link != linkState::dialing) return;
      ip->link = linkState::dialTimedOut;
      // A name lookup has no socket to close, so it is cancelled separately.
      ip->resolver.cancel();
      error_code ignored;
      ip->socket().close(ignored);
    });
    asio::co_spawn(ip->io, ip->open(u, opts),
                   [ip, &opened, &done](std::exception_ptr e, Result<void> r) {
                     ip->dialLimit.cancel();
                     opened = e ? fail("websocket: dial failed") : std::move(r);
                     // Started before the caller wakes, so dial never returns a connection whose
                     // loops have not been launched.
                     if (*opened) ip->start();
                     // Must stay the last use of opened and done: the caller may leave their scope
                     // as soon as it wakes.
                     done.raise();
                   });
  });
  done.wait();
  // Nothing runs on a connection that did not open (it has no writer): closing it has
  // nothing to stop.
  if (!*opened) return std::unexpected(opened->error());
  return conn;
}

}  // namespace

Result<std::shared_ptr<connection>> dial(const std::shared_ptr<clientLoop>& loop,
                                         const std::string& rawURL, const dialOptions& opts) {
  auto u = parseURL(rawURL);
  if (!u) return std::unexpected(u.error());
  if ((u->scheme != "ws" && u->scheme != "wss") || u->user) return fail("malformed ws or wss URL");
  // Asio, OpenSSL and the thread library report failure by throwing; nothing leaves here.
  try {
    // Catches what is thrown on this thread. An exception inside open reaches the completion
    // handler instead and becomes "websocket: dial failed".
    return dialUnchecked(loop, *u, opts);
  } catch (const std::exception& e) {
    return fail(std::string("websocket: dial: ") + e.what());
  }
}

}  // namespace net::websocket
