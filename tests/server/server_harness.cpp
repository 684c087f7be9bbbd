/*
 * Starts a real server as a child process and gives tests the peers to talk to it: a raw HTTP
 * connection, a real client process and a hand-written WebSocket tunnel client. The server binds
 * free loopback ports, which are read back from its log, so the peers can connect only after its
 * constructor has finished. The two socket types each own a descriptor and a buffer of received
 * bytes; what one read leaves over is the start of the next. Reads poll against one deadline fixed
 * at their start, while sends block without a limit.
 */
#include "server/server_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http.hpp>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>

namespace server_tests {

namespace http = boost::beast::http;
using testing_support::childProcess;

namespace {

// Returns a connected blocking socket that the caller must close, or -1. Close-on-exec keeps it
// out of child processes started later; a copy held there would keep the connection open after the
// test has closed its own.
int connectLoopback(int port, bool ipv6 = false) {
  int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc = -1;
  if (ipv6) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(static_cast<std::uint16_t>(port));
    addr.sin6_addr = in6addr_loopback;
    rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (rc != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A peer that has already closed gives an error here instead of a SIGPIPE, which would end the
    // whole test program. One call may take only part of the bytes, hence the loop.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string serverBinary() {
  // Another build of the server (a sanitizer build, say) can stand in for the one built here.
  const char* other = std::getenv("PELORIN_SERVER_UNDER_TEST");
  // A variable that is set but empty counts as unset.
  return other && *other ? other : PELORIN_SERVER_BINARY;
}

serverProcess::serverProcess(std::string tokens, std::vector<std::string> extra) {
  // mkdtemp writes the generated name into this array, so it cannot be a string literal.
  char templ[] = "/tmp/pelorin-server-test-XXXXXX";
  dir_ = mkdtemp(templ);
  tokensPath_ = dir_ + "/tokens";
  writeTokens(tokens);
  std::vector<std::string> argv = {serverBinary(),    "-domain",        "t.example",
                                   "-tokens",         tokensPath_,      "-tunnel-listen",
                                   "127.0.0.1:0",     "-public-listen", "127.0.0.1:0",
                                   "-metrics-listen", "127.0.0.1:0"};
  // Extra flags go last so that a test can override the defaults before them, such as a listen
  // address.
  argv.insert(argv.end(), extra.begin(), extra.end());
  process_ = std::make_unique<childProcess>(argv);
  // The log is copied once, when this line has shown up, so the listener lines must have been
  // printed before it. On a timeout the ports are left unset.
  if (!process_->waitForErr("tokens: ", 20s)) return;
  const std::string log = process_->err();
  // The port after the first "<prefix>...127.0.0.1:" (or "[::1]:") on a line that starts with
  // the prefix.
  auto port = [&](std::string_view prefix) {
    const std::size_t at = log.find(prefix);
    // 0 stands for a listener that was not announced or has an address in neither loopback form.
    if (at == std::string::npos) return 0;
    const std::size_t eol = log.find('\n', at);
    std::string_view address = "127.0.0.1:";
    std::size_t colon = log.find(address, at);
    // A match beyond the end of the line belongs to another listener, so it counts as no match.
    if (colon == std::string::npos || colon > eol) {
      address = "[::1]:";
      colon = log.find(address, at);
    }
    if (colon == std::string::npos || colon > eol) return 0;
    int value = 0;
    const char* first = log.data() + colon + address.size();
    std::from_chars(first, log.data() + log.size(), value);
    return value;
  };
  metricsPort_ = port("metrics on http://");
  // The prefix ends before "://", so it matches http and https alike; the tunnel's does the same
  // for ws and wss.
  publicPort_ = port("public listener on http");
  tunnelPort_ = port("tunnel listener on ws");
}

serverProcess::~serverProcess() {
  // The process goes first, since the server reads its tokens from the directory removed next. The
  // error code keeps a failed removal from throwing out of the destructor.
  process_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void serverProcess::writeTokens(std::string_view content) {
  // Written beside and renamed, so the server never reads half a file.
  const std::string tmp = tokensPath_ + ".new";
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before the rename.
  std::ofstream(tmp) << content;
  std::filesystem::rename(tmp, tokensPath_);
}

bool serverProcess::waitForLogCount(std::string_view needle, int n,
                                    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The whole log is counted afresh in each round, so lines from before the call count too:
    // waiting for the second "tunnel online: demo" needs n = 2, not 1.
    const std::string log = process_->err();
    int count = 0;
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
      ++count;
    if (count >= n) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The child's output has no wake-up of its own for a count: check again shortly.
    process_->waitForErr("\x01never", 20ms);
  }
}

// Does not wait for the tunnel to come up; a test that needs it waits for "tunnel online" in the
// server's log.
std::unique_ptr<childProcess> startClient(const serverProcess& s, std::string token,
                                          std::string subdomain, std::string localURL) {
  return std::make_unique<childProcess>(
      std::vector<std::string>{testing_support::pelorinBinary(), "-plain", "-server", s.tunnelURL(),
                               "-token", std::move(token), "-subdomain", std::move(subdomain),
                               "-domain", "t.example", std::move(localURL)});
}

std::optional<std::string> httpAnswer::header(std::string_view name) const {
  // Names compare without regard to case, and the first of several equal headers wins.
  for (const auto& [n, v] : headers)
    if (boost::beast::iequals(n, name)) return v;
  return std::nullopt;
}

httpConnection::httpConnection(int port, bool ipv6) : fd_(connectLoopback(port, ipv6)) {}

httpConnection::~httpConnection() {
  if (fd_ >= 0) close(fd_);
}

bool httpConnection::send(std::string_view bytes) {
  return sendAll(fd_, bytes);
}

// Reads one answer and leaves the bytes after it in pending_, so that answers on a keep-alive
// connection can be read one by one. Gives nothing on a timeout, malformed HTTP or a connection
// that ends mid-answer.
std::optional<httpAnswer> httpConnection::read(std::chrono::milliseconds timeout, bool head) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  // An answer to HEAD may carry a Content-Length without a body; unless told, the parser would
  // wait for that body until the deadline.
  parser.skip(head);
  // Without this the parser stops after the header, even when the body is already in the buffer.
  parser.eager(true);
  for (;;) {
    if (!pending_.empty()) {
      boost::beast::error_code ec;
      auto used = parser.put(boost::asio::buffer(pending_), ec);
      pending_.erase(0, used);
      // need_more is no failure: the unused bytes stay in pending_ and are parsed again with the
      // next ones appended.
      if (ec && ec != http::error::need_more) return std::nullopt;
      if (parser.is_done()) break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Also keeps a negative timeout from poll, which would take it as waiting for ever.
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      // A body that runs to the end of the connection ends here.
      boost::beast::error_code ec;
      // With a Content-Length not yet reached, or an unfinished header, this reports an error and
      // the answer is dropped.
      parser.put_eof(ec);
      if (ec || !parser.is_done()) return std::nullopt;
      break;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
  }
  auto res = parser.release();
  httpAnswer a;
  a.status = static_cast<int>(res.result_int());
  for (const auto& f : res) a.headers.emplace_back(f.name_string(), f.value());
  a.body = std::move(res.body());
  return a;
}

// Throws away whatever arrives before the end, so an answer sent just before the close does not
// hide it. A reset counts as closed too.
bool httpConnection::waitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

// Gives up to the deadline's worth of raw bytes: possibly fewer than n, or more, as whatever was
// received is handed over. They are taken out of pending_, so a later read() does not see them.
std::string httpConnection::readRaw(std::size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out = std::exchange(pending_, {});
  while (out.size() < n && !ended_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[65536];
    ssize_t got = recv(fd_, buf, sizeof buf, 0);
    if (got <= 0) {
      // Remembered so that a later call returns at once instead of polling a finished connection.
      ended_ = true;
      break;
    }
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

void httpConnection::shutdownSend() {
  // Closes only the sending half: the server sees the end of the input, and its answer can still
  // be read.
  shutdown(fd_, SHUT_WR);
}

void httpConnection::closeNow() {
  if (fd_ >= 0) close(fd_);
  // Keeps the destructor from closing the number again, which may belong to another descriptor by
  // then.
  fd_ = -1;
}

// Does the WebSocket upgrade by hand, so that a refusal's HTTP status can be seen as well as a
// 101. If no full header arrives within 10 s, the status keeps its initial value.
fakeTunnelClient::fakeTunnelClient(int port, std::string_view token, std::string_view subdomain) {
  fd_ = connectLoopback(port);
  if (fd_ < 0) return;
  sendAll(fd_,
          "GET /connect?token=" + std::string(token) + "&subdomain=" + std::string(subdomain) +
              " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::size_t end;
  while ((end = in_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(in_.size() + 1, deadline)) return;
  // Skips the nine characters of "HTTP/1.1 ", so "HTTP/1.1 101 Switching Protocols" gives 101.
  if (in_.starts_with("HTTP/1.1 ")) status_ = std::atoi(in_.c_str() + 9);
  // Only the header goes: frames the server sent right behind it must stay for nextMessage().
  in_.erase(0, end + 4);
}

fakeTunnelClient::~fakeTunnelClient() {
  if (fd_ >= 0) close(fd_);
}

// Makes in_ hold at least n bytes, counting those already there, and removes none. False means the
// deadline passed or the connection ended.
bool fakeTunnelClient::fill(std::size_t n, std::chrono::steady_clock::time_point deadline) {
  while (in_.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t got = recv(fd_, buf, sizeof buf, 0);
    if (got <= 0) return false;
    in_.append(buf, static_cast<std::size_t>(got));
  }
  return true;
}

bool fakeTunnelClient::sendText(std::string_view payload, std::size_t fragment) {
  return sendMessage(payload, false, fragment);
}

// Sends one message in frames of at most fragment bytes, or in a single frame for 0. "hello" as
// text with fragment 2 becomes "he" with first byte 0x01, "ll" with 0x00 and "o" with 0x80. The
// loop tests at its end, so an empty payload still sends one frame.
bool fakeTunnelClient::sendMessage(std::string_view payload, bool binary, std::size_t fragment) {
  const std::size_t step = fragment == 0 ? std::max<std::size_t>(payload.size(), 1) : fragment;
  std::string frames;
  std::size_t at = 0;
  do {
    const auto part = payload.substr(at, step);
    at += part.size();
    // The message's opcode first, continuations after; FIN on the last.
    const int opcode = frames.empty() ? (binary ? 2 : 1) : 0;
    frames.push_back(static_cast<char>((at >= payload.size() ? 0x80 : 0) | opcode));
    if (part.size() < 126) {
      // The high bit says that a masking key follows, which WebSocket requires of frames from a
      // client.
      frames.push_back(static_cast<char>(0x80 | part.size()));
    } else if (part.size() < 65536) {
      frames.push_back(static_cast<char>(0x80 | 126));
      // Lengths are big-endian: 300 is sent as 126 and then the bytes 1 and 44.
      frames.push_back(static_cast<char>(part.size() >> 8));
      frames.push_back(static_cast<char>(part.size() & 0xff));
    } else {
      frames.push_back(static_cast<char>(0x80 | 127));
      for (int i = 7; i >= 0; --i)
        frames.push_back(static_cast<char>((part.size() >> (8 * i)) & 0xff));
    }
    // Masked with the all-zero key, so the payload goes as it is.
    frames.append(4, '\0');
    frames += part;
  } while (at < payload.size());
  return sendAll(fd_, frames);
}

// Joins fragments into one message, under a single deadline for all its frames. A timeout, a lost
// connection and a close frame all return nothing; closeCode_ is set only by a close frame that
// carries a code.
std::optional<std::string> fakeTunnelClient::nextMessage(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string message;
  for (;;) {
    if (!fill(2, deadline)) return std::nullopt;
    const auto b0 = static_cast<unsigned char>(in_[0]);
    // The top bit would announce a masking key; none is read, as servers send their frames
    // unmasked.
    std::uint64_t len = static_cast<unsigned char>(in_[1]) & 0x7f;
    std::size_t head = 2;
    if (len == 126 || len == 127) {
      const std::size_t extra = len == 126 ? 2 : 8;
      if (!fill(2 + extra, deadline)) return std::nullopt;
      // The marker 126 or 127 is not part of the length. Bytes 0x01 0x2c give 1, then 1 * 256 + 44
      // = 300.
      len = 0;
      for (std::size_t i = 0; i < extra; ++i)
        len = len << 8 | static_cast<unsigned char>(in_[2 + i]);
      head += extra;
    }
    // The frame is removed only once it is here in full, so a timeout before that leaves its bytes
    // in place.
    if (!fill(head + len, deadline)) return std::nullopt;
    std::string payload = in_.substr(head, len);
    in_.erase(0, head + len);
    const int opcode = b0 & 0x0f;
    if (opcode == 8) {
      // The code is the first two bytes, high byte first: 0x03 0xe9 is 1001.
      if (payload.size() >= 2)
        closeCode_ =
            static_cast<unsigned char>(payload[0]) << 8 | static_cast<unsigned char>(payload[1]);
      sendAll(fd_, std::string("\x88\x82\0\0\0\0", 6) + payload.substr(0, 2));
      return std::nullopt;
    }
    // Control frames may arrive between the fragments of a message, so the part collected so far
    // is kept. Pings get no answer.
    if (opcode > 8) continue;  // ping and pong
    // A continuation has opcode 0 and keeps the kind its first frame set.
    if (opcode != 0) binary_ = opcode == 2;
    message += payload;
    if (!(b0 & 0x80)) continue;
    // A base client drops the server's offer of streams, as every message not a request.
    if (!keepHello_ && !binary_ && message.starts_with(R"({"type":"hello")")) {
      message.clear();
      continue;
    }
    return message;
  }
}

bool fakeTunnelClient::waitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fill(in_.size() + 1, deadline)) in_.clear();
  // fill() fails both at the end of the connection and at the deadline; the clock tells which it
  // was. Messages that arrived meanwhile are lost.
  return std::chrono::steady_clock::now() < deadline;
}

void fakeTunnelClient::reset() {
  if (fd_ < 0) return;
  // Lingering for zero seconds makes close() drop unsent data and send a reset instead of an
  // orderly FIN.
  linger l{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd_);
  fd_ = -1;
}

// extraHeaders goes in as it is, so each header in it must end with its own CRLF.
std::string requestText(std::string_view method, std::string_view target, std::string_view host,
                        std::string_view extraHeaders, std::string_view body) {
  std::string out = std::string(method) + " " + std::string(target) +
                    " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n" + std::string(extraHeaders);
  // POST and PUT announce even an empty body, as a length of 0; other methods do so only when they
  // have one.
  if (!body.empty() || method == "POST" || method == "PUT")
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

// One request on a connection of its own, closed on return. The timeout covers only the reading of
// the answer.
std::optional<httpAnswer> fetch(int port, std::string_view method, std::string_view target,
                                std::string_view host, std::string_view body,
                                std::chrono::milliseconds timeout) {
  httpConnection c(port);
  if (!c.connected() || !c.send(requestText(method, target, host, "", body))) return std::nullopt;
  return c.read(timeout, method == "HEAD");
}

}  // namespace server_tests
