// Reaching the tunnel server through an HTTP (CONNECT) or SOCKS5 proxy.

#include <boost/asio/read.hpp>

#include "net/ws/websocket_answer_head.h"
#include "net/ws/websocket_impl.h"
#include "text/base64.h"

namespace net::websocket {

// Asks a proxy, over the already connected socket, to open a tunnel to the target, so that what is
// sent on that socket afterwards reaches the target. The HTTP path is one request and one answer
// head. The SOCKS5 path is a strict series of write-then-read steps: greeting, optional login,
// connect request, reply. Both return an empty result on success and otherwise an error whose text
// begins with the proxy kind, and neither closes the socket itself on failure.
awaitable<Result<void>> connection::impl::connectThroughHTTP(const url& proxy,
                                                             const std::string& target) {
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  // A user name without a password sends no credentials here, whereas the SOCKS5 path logs in with
  // an empty password.
  if (proxy.user && proxy.user->password) {
    std::string credentials = proxy.user->username + ":" + *proxy.user->password;
    req += "Proxy-Authorization: Basic " + text::base64Encode(credentials) + "\r\n";
  }
  req += "\r\n";
  auto [wec, wn] = co_await asio::async_write(socket(), asio::buffer(req), useTuple);
  if (wec) co_return fail("proxy: " + wec.message());
  auto head = co_await readHead(false);
  if (!head) co_return fail(timedOut() ? "proxy: i/o timeout" : "proxy: " + head.error().text);
  auto answer = parseAnswerHead(*head);
  if (!answer) co_return fail("proxy: malformed answer to CONNECT");
  // Only 200 counts as an open tunnel; another 2xx status is an error too.
  if (answer->status != 200) {
    co_return fail("proxy: CONNECT answered " + std::to_string(answer->status) + " " +
                   answer->reason);
  }
  co_return Result<void>{};
}

awaitable<Result<void>> connection::impl::connectThroughSOCKS5(const url& proxy,
                                                               const std::string& host,
                                                               const std::string& port) {
  // One step of the dialogue: writes all of out, then reads exactly answerSize bytes, so nothing
  // beyond the answer is taken from the socket. The string is taken by value and thus lives in the
  // coroutine's frame until the write ends. An empty out makes it a plain read.
  auto exchange = [this](std::string out,
                         std::size_t answerSize) -> awaitable<Result<std::string>> {
    auto [wec, wn] = co_await asio::async_write(socket(), asio::buffer(out), useTuple);
    if (wec) co_return fail("socks5: " + wec.message());
    std::string in(answerSize, '\0');
    auto [rec, rn] = co_await asio::async_read(socket(), asio::buffer(in), useTuple);
    if (rec) co_return fail(timedOut() ? "socks5: i/o timeout" : "socks5: " + rec.message());
    co_return in;
  };

  bool withAuth = proxy.user.has_value();
  // The explicit lengths matter: the text holds a zero byte (method 0, no login), where a string
  // built from the bare literal would stop.
  std::string greeting =
      withAuth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  auto chosen = co_await exchange(greeting, 2);
  if (!chosen) co_return std::unexpected(chosen.error());
  if ((*chosen)[0] != 5)
    co_return fail("socks5: unexpected protocol version " + std::to_string((*chosen)[0]));
  // The proxy may pick method 0 even when a login was offered, and then the credentials are never
  // sent. Method 2 without having been offered falls through to the error below.
  if ((*chosen)[1] == 2 && withAuth) {
    const std::string& name = proxy.user->username;
    std::string pass = proxy.user->password.value_or("");
    // Each length travels in a single byte, so 256 would wrap to 0.
    if (name.size() > 255 || pass.size() > 255)
      co_return fail("socks5: user name or password too long");
    std::string auth = "\x01";
    auth += static_cast<char>(name.size());
    auth += name;
    auth += static_cast<char>(pass.size());
    auth += pass;
    auto status = co_await exchange(auth, 2);
    if (!status) co_return std::unexpected(status.error());
    if ((*status)[1] != 0) co_return fail("socks5: user name and password refused");
  } else if ((*chosen)[1] != 0) {
    co_return fail("socks5: no acceptable authentication methods");
  }

  std::string req("\x05\x01\x00", 3);
  error_code ec;
  // A host that doesn't parse as an IP address is sent as a name, leaving its lookup to the proxy.
  auto addr = asio::ip::make_address(host, ec);
  if (!ec && addr.is_v4()) {
    auto b = addr.to_v4().to_bytes();
    req += '\x01';
    req.append(b.begin(), b.end());
  } else if (!ec) {
    auto b = addr.to_v6().to_bytes();
    req += '\x04';
    req.append(b.begin(), b.end());
  } else {
    if (host.size() > 255) co_return fail("socks5: host name too long");
    req += '\x03';
    req += static_cast<char>(host.size());
    req += host;
  }
  // The port goes high byte first: 443 becomes 1 and 187.
  int p = std::atoi(port.c_str());
  req += static_cast<char>((p >> 8) & 0xFF);
  req += static_cast<char>(p & 0xFF);
  auto reply = co_await exchange(req, 4);
  if (!reply) co_return std::unexpected(reply.error());
  if ((*reply)[1] != 0) {
    static const char* reasons[] = {"",
                                    "general failure",
                                    "connection not allowed by ruleset",
                                    "network unreachable",
                                    "host unreachable",
                                    "connection refused",
                                    "TTL expired",
                                    "command not supported",
                                    "address type not supported"};
    // Unsigned, so that a code above 127 can't become a negative index. Code 5 gives "connection
    // refused"; 9 is past the table and is reported by number.
    auto code = static_cast<unsigned char>((*reply)[1]);
    co_return fail(
        "socks5: connect to " + joinHostPort(host, port) + " failed: " +
        (code < std::size(reasons) ? reasons[code] : "unknown code " + std::to_string(code)));
  }
  // The bound address that follows is of no use to us; read past it.
  std::size_t rest = 0;
  switch ((*reply)[3]) {
    case 1:
      rest = 4 + 2;
      break;
    case 4:
      rest = 16 + 2;
      break;
    case 3: {
      auto len = co_await exchange("", 1);
      if (!len) co_return std::unexpected(len.error());
      // A name is preceded by its length byte: length 11 leaves 13 bytes to read, port included.
      rest = static_cast<unsigned char>((*len)[0]) + 2;
      break;
    }
    default:
      co_return fail("socks5: unknown address type in reply");
  }
  // Left unread, these bytes would be taken for the start of the target's own answer.
  auto bound = co_await exchange("", rest);
  if (!bound) co_return std::unexpected(bound.error());
  co_return Result<void>{};
}

}  // namespace net::websocket
