/*
 * Serves WebSocket connections on one Asio I/O thread while test threads drive it through mostly
 * blocking calls. For a connection, serve() does the optional TLS handshake, reads and answers the
 * upgrade request, then queues incoming frames until the stream ends. Sockets and outgoing bytes
 * belong to the I/O thread, so test calls post work to it. Results come back through queues
 * guarded by a mutex, one for the server and one per peer, with a condition variable to wait on.
 */
#include "peers/tunnel_server.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/ioctl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

// g++ 12 reports Asio's coroutine frames (own operator new and delete) as mismatched when
// optimising; a known false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace testing_support {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using boost::system::error_code;
// Makes co_await return the error code as part of a tuple instead of throwing it.
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

namespace {

bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower() is undefined for negative values, which a plain char can hold; hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Builds an unmasked frame, as a server sends it, with the shortest length form. 125 bytes need
// one length byte, 300 become 126, 0x01, 0x2C, and sizes above 65535 become 127 and eight bytes,
// high byte first.
std::string frameBytes(int b0, std::string_view payload) {
  std::string f(1, static_cast<char>(b0));
  std::uint64_t n = payload.size();
  if (n <= 125) {
    f.push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    f.push_back(126);
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xFF));
  } else {
    f.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8)
      f.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  f.append(payload);
  return f;
}

// Expects the head including its blank line. Gives nullopt when the request line has fewer than
// two spaces or a header line lacks a colon.
std::optional<upgradeRequest> parseUpgrade(std::string_view head) {
  upgradeRequest r;
  r.at = std::chrono::steady_clock::now();
  auto eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  auto sp1 = line.find(' ');
  // The target lies between the first and the last space; equal positions mean there was just one.
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp1 == sp2) return std::nullopt;
  r.method = line.substr(0, sp1);
  r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  r.version = line.substr(sp2 + 1);
  while (eol != std::string_view::npos) {
    // Drops the line just handled with its line break, so head starts at the next one.
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    line = head.substr(0, eol);
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return r;
}

}  // namespace

std::string websocketAccept(std::string_view key) {
  // RFC 6455 fixes this suffix; a client checks the result against the key it sent.
  std::string in = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  // A SHA-1 digest has 20 bytes, which is seven started groups of three, so 7 * 4 = 28 characters.
  // The NUL that EVP_EncodeBlock adds falls on the string's terminator.
  std::string out(28, '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, sizeof digest);
  return out;
}

std::optional<int> wsFrame::closeCode() const {
  if (opcode != 8 || payload.size() < 2) return std::nullopt;
  // High byte first: 0x03 0xE8 gives 3 * 256 + 232 = 1000.
  return (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
}

std::optional<std::string> upgradeRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (sameText(n, name)) return v;
  }
  return std::nullopt;
}

// Shared between the server object, its coroutines and its peers, so a peer the test keeps can
// outlive the server object. io is declared first and so destroyed last, after the members bound
// to it.
struct testTunnelServer::state {
  asio::io_context io;
  // Keeps io.run() from returning while nothing is pending; the destructor resets it.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::ssl::context tlsContext{asio::ssl::context::tls_server};
  bool tls = false;
  tcp::acceptor acceptor{io};
  int port = 0;
  std::thread thread;

  // Guards the fields from refuse to ended. The fields above are set up before the I/O thread
  // starts or used on it.
  std::mutex mu;
  std::condition_variable changed;
  // 0 lets upgrades through; another value is the HTTP status to refuse them with.
  int refuse = 0;
  std::deque<std::shared_ptr<tunnelPeer>> accepted;
  std::deque<upgradeRequest> attempts;
  int tlsFailures = 0;
  // Weak, so a finished connection can be freed while the destructor still reaches the live ones.
  std::vector<std::weak_ptr<tunnelPeer::state>> peers;
  bool ended = false;

  awaitable<void> acceptLoop(std::shared_ptr<state> self);
  awaitable<void> serve(std::shared_ptr<state> self, tcp::socket sock);
};

struct tunnelPeer::state {
  // Declared first so that it is destroyed last: the stream and the timer need its io_context.
  std::shared_ptr<testTunnelServer::state> server;
  asio::ssl::stream<tcp::socket> stream;
  bool tls;
  upgradeRequest request;
  // Serves as a wake-up signal, not a clock: a paused reader waits on it until someone cancels it.
  asio::steady_timer resume;
  bool paused = false;  // I/O thread only
  std::string in;       // received bytes not yet framed

  // Guards frames and eof, the two fields test threads read; in, out and writing are used on the
  // I/O thread without it.
  std::mutex mu;
  std::condition_variable changed;
  std::deque<wsFrame> frames;
  bool eof = false;

  // Outgoing byte strings, written one at a time by the I/O thread.
  std::deque<std::pair<std::string, std::shared_ptr<std::promise<void>>>> out;
  // True while a write is in flight. Two async_write calls on one stream must not overlap, or
  // their bytes could mix.
  bool writing = false;

  state(std::shared_ptr<testTunnelServer::state> s, tcp::socket sock)
      : server(std::move(s)),
        stream(std::move(sock), server->tlsContext),
        tls(server->tls),
        resume(server->io) {}

  tcp::socket& socket() { return stream.next_layer(); }

  awaitable<std::tuple<error_code, std::size_t>> readSome(asio::mutable_buffer b) {
    // Plain connections read from the socket beneath the TLS stream, so one peer type serves both
    // ws and wss.
    if (tls) co_return co_await stream.async_read_some(b, useTuple);
    co_return co_await socket().async_read_some(b, useTuple);
  }

  // Writes the front entry; the completion handler then pops it and calls pump() again until the
  // queue is empty. The entry must stay queued meanwhile, because asio::buffer merely points at
  // its bytes, and appending to a deque does not move them. self keeps the peer alive during the
  // write.
  void pump(std::shared_ptr<state> self) {
    if (writing || out.empty()) return;
    writing = true;
    auto done = [self](error_code, std::size_t) {
      // Set on errors too, so a sender waiting on a lost connection is released.
      self->out.front().second->set_value();
      self->out.pop_front();
      self->writing = false;
      self->pump(self);
    };
    if (tls) {
      asio::async_write(stream, asio::buffer(out.front().first), done);
    } else {
      asio::async_write(socket(), asio::buffer(out.front().first), done);
    }
  }

  // Takes complete frames out of `in`.
  void parseFrames() {
    for (;;) {
      // Each early return means the frame is incomplete. `in` is left untouched, and parsing
      // starts over from its first byte after the next read.
      if (in.size() < 2) return;
      auto b0 = static_cast<unsigned char>(in[0]);
      auto b1 = static_cast<unsigned char>(in[1]);
      std::size_t at = 2;
      // Up to 125 is the length itself; 126 and 127 announce two or eight further bytes. With 0x82
      // 0xFE 0x01 0x2C, n is first 126, then 300, and at becomes 4. The mask key moves it to 8, so
      // the frame needs 308 bytes.
      std::uint64_t n = b1 & 0x7F;
      if (n == 126) {
        if (in.size() < 4) return;
        n = (static_cast<unsigned char>(in[2]) << 8) | static_cast<unsigned char>(in[3]);
        at = 4;
      } else if (n == 127) {
        if (in.size() < 10) return;
        n = 0;
        for (int i = 0; i < 8; ++i) n = (n << 8) | static_cast<unsigned char>(in[2 + i]);
        at = 10;
      }
      wsFrame f;
      f.masked = b1 & 0x80;
      if (f.masked) {
        if (in.size() < at + 4) return;
        std::copy_n(in.data() + at, 4, reinterpret_cast<char*>(f.key.data()));
        at += 4;
      }
      if (in.size() < at + n) return;
      // The first byte holds the final flag, three reserved bits and the opcode: 0xC1 gives fin
      // true, rsv 4, opcode 1.
      f.fin = b0 & 0x80;
      f.rsv = (b0 >> 4) & 7;
      f.opcode = b0 & 0x0F;
      f.payload = in.substr(at, n);
      // Masking XORs the payload with the four key bytes in turn, so the same operation undoes it.
      if (f.masked) {
        for (std::size_t i = 0; i < f.payload.size(); ++i)
          f.payload[i] = static_cast<char>(f.payload[i] ^ f.key[i & 3]);
      }
      in.erase(0, at + n);
      std::lock_guard lock(mu);
      frames.push_back(std::move(f));
      changed.notify_all();
    }
  }

  awaitable<void> readLoop() {
    std::vector<char> chunk(64 * 1024);
    for (;;) {
      // Checked between reads, so a read already waiting when the pause arrives still takes one
      // chunk.
      while (paused) {
        // This time point does not arrive, so the wait ends when resumeReading() or closeNow()
        // cancels it; the loop then checks paused again.
        resume.expires_at(std::chrono::steady_clock::time_point::max());
        co_await resume.async_wait(useTuple);
      }
      auto [ec, n] = co_await readSome(asio::buffer(chunk));
      if (ec) break;
      in.append(chunk.data(), n);
      parseFrames();
    }
    // Reached on any read error, including a close from this side. Frames queued earlier stay
    // available.
    std::lock_guard lock(mu);
    eof = true;
    changed.notify_all();
  }

  // Must run on the I/O thread. It drops the socket without a close frame or TLS shutdown, so a
  // pending read fails. A paused reader is woken as well, or it would not get to the failing read
  // that sets eof.
  void closeNow() {
    error_code ignored;
    socket().close(ignored);
    paused = false;
    resume.cancel();
  }
};

awaitable<void> testTunnelServer::state::acceptLoop(std::shared_ptr<state> self) {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(useTuple);
    // Closing the acceptor in the server's destructor ends the loop here.
    if (ec) co_return;
    // A coroutine per connection keeps a slow handshake from holding up the next client.
    asio::co_spawn(io, serve(self, std::move(sock)), asio::detached);
  }
}

// Until the peer is put on accepted, this coroutine holds its only lasting reference, so an early
// co_return destroys the peer and closes its socket.
awaitable<void> testTunnelServer::state::serve(std::shared_ptr<state> self, tcp::socket sock) {
  auto peer = std::make_shared<tunnelPeer::state>(self, std::move(sock));
  {
    std::lock_guard lock(mu);
    // A connection that gets here after shutdown began is dropped, since the destructor's pass
    // over peers would miss it.
    if (ended) co_return;
    peers.push_back(peer);
  }
  if (tls) {
    auto [ec] = co_await peer->stream.async_handshake(asio::ssl::stream_base::server, useTuple);
    if (ec) {
      std::lock_guard lock(mu);
      ++tlsFailures;
      changed.notify_all();
      co_return;
    }
  }
  std::string head;
  char chunk[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    // Bounds the memory a client can use up without finishing its request head.
    if (head.size() > 65536) co_return;
    auto [ec, n] = co_await peer->readSome(asio::buffer(chunk));
    if (ec) co_return;
    head.append(chunk, n);
  }
  auto end = head.find("\r\n\r\n") + 4;
  // A client may send frames right behind its request, and one read can return both. What follows
  // the blank line is kept as the start of the frame data.
  peer->in = head.substr(end);
  auto req = parseUpgrade(std::string_view(head).substr(0, end));
  if (!req) co_return;
  peer->request = *req;
  int refuseStatus;
  {
    std::lock_guard lock(mu);
    // Listed before the answer goes out, so nextAttempt() reports refused upgrades too.
    attempts.push_back(*req);
    refuseStatus = refuse;
    changed.notify_all();
  }
  std::string answer;
  if (refuseStatus != 0) {
    answer = "HTTP/1.1 " + std::to_string(refuseStatus) +
             " Refused\r\nContent-Type: text/plain\r\nContent-Length: 7\r\nConnection: "
             "close\r\n\r\nrefused";
  } else {
    answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        websocketAccept(req->header("Sec-WebSocket-Key").value_or("")) + "\r\n\r\n";
  }
  std::tuple<error_code, std::size_t> wrote;
  if (tls) {
    wrote = co_await asio::async_write(peer->stream, asio::buffer(answer), useTuple);
  } else {
    wrote = co_await asio::async_write(peer->socket(), asio::buffer(answer), useTuple);
  }
  auto [wec, wn] = wrote;
  if (wec || refuseStatus != 0) {
    peer->closeNow();
    co_return;
  }
  {
    std::lock_guard lock(mu);
    // Handed out after the 101 answer has been written, so frames the test sends cannot get ahead
    // of it.
    accepted.push_back(std::make_shared<tunnelPeer>(peer));
    changed.notify_all();
  }
  // Leftover bytes may already hold whole frames. readLoop() parses after a read, so without this
  // call they would wait for more data.
  peer->parseFrames();
  co_await peer->readLoop();
}

testTunnelServer::testTunnelServer() : testTunnelServer(options{}) {}

testTunnelServer::testTunnelServer(options opts) : s_(std::make_shared<state>()) {
  s_->tls = opts.tls;
  if (opts.tls) {
    s_->tlsContext.use_certificate_chain_file(opts.certFile);
    s_->tlsContext.use_private_key_file(opts.keyFile, asio::ssl::context::pem);
  }
  // Port 0 asks the system for a free port, read back below before the constructor returns.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  s_->acceptor.open(ep.protocol());
  s_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  s_->acceptor.bind(ep);
  s_->acceptor.listen();
  s_->port = s_->acceptor.local_endpoint().port();
  // Queues the coroutine; it starts running once the thread below calls io.run().
  asio::co_spawn(s_->io, s_->acceptLoop(s_), asio::detached);
  // A raw pointer is enough, because the destructor joins the thread before it releases s_.
  s_->thread = std::thread([s = s_.get()] { s->io.run(); });
}

// Closing happens on the I/O thread, which owns the sockets. Pending operations then fail and the
// coroutines end; with the work guard reset as well, io.run() returns and join() can finish.
testTunnelServer::~testTunnelServer() {
  asio::post(s_->io, [s = s_.get()] {
    error_code ignored;
    s->acceptor.close(ignored);
    std::lock_guard lock(s->mu);
    s->ended = true;
    for (auto& w : s->peers) {
      if (auto p = w.lock()) p->closeNow();
    }
    s->work.reset();
  });
  s_->thread.join();
  // Peers the test still holds keep the server's state alive; drop what the server holds.
  std::lock_guard lock(s_->mu);
  s_->accepted.clear();
}

int testTunnelServer::port() const {
  return s_->port;
}

std::string testTunnelServer::url() const {
  return (s_->tls ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(s_->port);
}

void testTunnelServer::refuseWith(int status) {
  // Applies to requests whose head is parsed after this; a connection already past that point
  // keeps its answer.
  std::lock_guard lock(s_->mu);
  s_->refuse = status;
}

// Hands out upgraded connections in the order they were completed, or nullptr on timeout.
std::shared_ptr<tunnelPeer> testTunnelServer::accept(std::chrono::milliseconds timeout) {
  std::unique_lock lock(s_->mu);
  if (!s_->changed.wait_for(lock, timeout, [&] { return !s_->accepted.empty(); })) return nullptr;
  auto p = s_->accepted.front();
  s_->accepted.pop_front();
  return p;
}

std::optional<upgradeRequest> testTunnelServer::nextAttempt(std::chrono::milliseconds timeout) {
  std::unique_lock lock(s_->mu);
  if (!s_->changed.wait_for(lock, timeout, [&] { return !s_->attempts.empty(); }))
    return std::nullopt;
  auto a = s_->attempts.front();
  s_->attempts.pop_front();
  return a;
}

int testTunnelServer::tlsFailures() const {
  std::lock_guard lock(s_->mu);
  return s_->tlsFailures;
}

bool testTunnelServer::waitTlsFailures(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(s_->mu);
  // Counts from the server's start, so failures before the call are included.
  return s_->changed.wait_for(lock, timeout, [&] { return s_->tlsFailures >= n; });
}

const upgradeRequest& tunnelPeer::request() const {
  return s_->request;
}

// Copies the bytes, since the caller's view may be gone when the posted task runs, and then waits
// for the write. Returning does not tell whether it succeeded.
void tunnelPeer::sendRaw(std::string_view bytes) {
  auto done = std::make_shared<std::promise<void>>();
  auto written = done->get_future();
  asio::post(s_->server->io, [s = s_, b = std::string(bytes), done]() mutable {
    s->out.emplace_back(std::move(b), done);
    s->pump(s);
  });
  // Bounded: a client that never reads would otherwise hold the test.
  written.wait_for(std::chrono::seconds(10));
}

void tunnelPeer::sendFrame(int opcode, std::string_view payload, bool fin) {
  // 0x80 marks the last fragment: a complete text frame starts with 0x81. With fin false, the
  // message goes on in frames with opcode 0.
  sendRaw(frameBytes((fin ? 0x80 : 0) | opcode, payload));
}
void tunnelPeer::sendText(std::string_view text) {
  sendFrame(1, text);
}
void tunnelPeer::sendBinary(std::string_view bytes) {
  sendFrame(2, bytes);
}
void tunnelPeer::ping(std::string_view payload) {
  sendFrame(9, payload);
}

void tunnelPeer::close(int code, std::string_view reason) {
  // The code goes out high byte first: 1000 becomes 0x03 0xE8, ahead of the reason.
  std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  sendFrame(8, payload + std::string(reason));
}
void tunnelPeer::closeWithoutCode() {
  sendFrame(8, "");
}

void tunnelPeer::vanish() {
  std::promise<void> done;
  asio::post(s_->server->io, [s = s_, &done] {
    s->closeNow();
    done.set_value();
  });
  done.get_future().wait_for(std::chrono::seconds(10));
}

void tunnelPeer::pauseReading() {
  asio::post(s_->server->io, [s = s_] { s->paused = true; });
}

void tunnelPeer::resumeReading() {
  asio::post(s_->server->io, [s = s_] {
    s->paused = false;
    // Clearing the flag alone would leave the reader asleep on its timer.
    s->resume.cancel();
  });
}

// Asks the kernel how many bytes have arrived but have not been read; over TLS these are encrypted
// bytes. A timeout gives 0.
std::size_t tunnelPeer::unreadBytes() {
  std::promise<std::size_t> result;
  asio::post(s_->server->io, [s = s_, &result] {
    int n = 0;
    ::ioctl(s->socket().native_handle(), FIONREAD, &n);
    result.set_value(static_cast<std::size_t>(std::max(n, 0)));
  });
  auto f = result.get_future();
  return f.wait_for(std::chrono::seconds(10)) == std::future_status::ready ? f.get() : 0;
}

// Samples the unread count every 250 ms and takes two equal, non-zero readings as a sender that
// can push no more. Readings of 0, 40000, 90000, 90000 return true at the fourth. It is meant for
// use after pauseReading(), which lets the count build up.
bool tunnelPeer::waitBackPressure(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  std::size_t last = unreadBytes();
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    std::size_t now = unreadBytes();
    // Zero twice means that nothing is waiting, not that the sender is blocked.
    if (now > 0 && now == last) return true;
    last = now;
  }
  return false;
}

std::optional<wsFrame> tunnelPeer::nextFrame(std::chrono::milliseconds timeout) {
  std::unique_lock lock(s_->mu);
  if (!s_->changed.wait_for(lock, timeout, [&] { return !s_->frames.empty() || s_->eof; }))
    return std::nullopt;
  // The wait can end on eof with nothing queued. Frames received before the end are still handed
  // out first.
  if (s_->frames.empty()) return std::nullopt;
  auto f = std::move(s_->frames.front());
  s_->frames.pop_front();
  return f;
}

// Joins fragments into one message under a single deadline. "He" with opcode 1 and fin false, then
// "llo" with opcode 0 and fin true, gives "Hello" with opcode 1 and frames 2.
std::optional<wsMessage> tunnelPeer::nextMessage(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  wsMessage m;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // Once time is up, a zero wait still collects frames that are already queued.
    auto f = nextFrame(std::max(left, std::chrono::milliseconds(0)));
    if (!f) return std::nullopt;
    // Control frames may arrive between fragments; they are taken off the queue and dropped, so
    // nextFrame() will not see them later.
    if (f->opcode >= 8) continue;
    // Continuation frames carry opcode 0, so the type comes from the first fragment.
    if (m.frames == 0) m.opcode = f->opcode;
    m.payload += f->payload;
    ++m.frames;
    if (f->fin) return m;
  }
}

bool tunnelPeer::waitClosed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(s_->mu);
  // Also true at once if the stream ended before the call; unread frames stay queued.
  return s_->changed.wait_for(lock, timeout, [&] { return s_->eof; });
}

}  // namespace testing_support
