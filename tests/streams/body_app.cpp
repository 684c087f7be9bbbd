/*
 * Answers HTTP/1.1 requests on a loopback socket with bodies that are generated and hashed piece
 * by piece, so size costs no memory. The constructor starts an accept loop, which gives each
 * connection a thread that runs serve until a handler says the connection can't be kept. Handlers
 * send straight on the socket and record finished downloads, bytes in progress and event times
 * under one mutex, where the test's calls read them. The destructor sets the stop flag, shuts the
 * sockets down to wake blocked calls, then joins the accept thread before the connection threads.
 */
#include "streams/body_app.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>
#include <thread>

#include "base/mutex.h"
#include "streams/pattern.h"

namespace streams {

namespace {

// Sets the size of a /bytes piece, and so of its chunks, and of the buffer for one recv.
constexpr std::size_t pieceSize = 64 * 1024;

// A send may take only part of the bytes, so the rest is offered again until none is left.
// MSG_NOSIGNAL turns a write to a closed peer into an error here, where SIGPIPE would end the
// whole test process.
bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Frames one chunk: 65536 bytes go out as "10000", CRLF, the bytes, CRLF. Empty input would come
// out as the last chunk and end the body, so callers pass at least one byte.
std::string chunk(std::string_view bytes) {
  char size[20];
  auto end = std::to_chars(size, size + sizeof size, bytes.size(), 16).ptr;
  std::string out(size, end);
  out += "\r\n";
  out += bytes;
  out += "\r\n";
  return out;
}

// The value of name=... in a query, or nullopt; a bare name gives "".
std::optional<std::string_view> queryValue(std::string_view target, std::string_view name) {
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    // With no '&' left, amp is npos and the item is the whole rest. "/bytes?n=5&chunked" gives
    // "n=5", then "chunked", whose missing '=' makes the whole item the name.
    const std::string_view item = rest.substr(0, amp);
    const std::size_t eq = item.find('=');
    if (item.substr(0, eq) == name)
      return eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
  }
  return std::nullopt;
}

// from_chars leaves v alone when the text has no leading digits or overflows, so otherwise stands
// in those cases too; "12x" gives 12.
std::uint64_t number(std::optional<std::string_view> text, std::uint64_t otherwise) {
  if (!text) return otherwise;
  std::uint64_t v = otherwise;
  std::from_chars(text->data(), text->data() + text->size(), v);
  return v;
}

struct request {
  std::string method, target;
  std::optional<std::uint64_t> contentLength;
  bool chunked = false;
};

}  // namespace

// listenFd and port are set before the accept thread starts and then stay as they are, so they
// need no lock. The condition serves both stopping and finished downloads, so each waiter checks
// its own state again after waking.
struct bodyApp::state {
  int listenFd = -1;
  std::uint16_t port = 0;
  std::thread acceptThread;

  base::mutex mu;
  base::condition changed;
  bool stopping GUARDED_BY(mu) = false;
  std::vector<int> fds GUARDED_BY(mu);  // of open connections, shut down to end their threads
  std::vector<std::thread> threads GUARDED_BY(mu);
  std::vector<download> downloads GUARDED_BY(mu);
  // Sum over all downloads in progress; each takes its own share back out when it ends.
  std::uint64_t sending GUARDED_BY(mu) = 0;
  std::vector<clock::time_point> eventTimes GUARDED_BY(mu);

  void acceptLoop() {
    for (;;) {
      const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      // Checking stopping and adding fd happen under one lock: either the destructor finds the
      // socket in fds and shuts it down, or this loop sees stopping and closes it.
      base::lock lock(mu);
      if (fd < 0 || stopping) {
        if (fd >= 0) ::close(fd);
        return;
      }
      fds.push_back(fd);
      threads.emplace_back([this, fd] {
        serve(fd);
        // Closed under the lock, so that stopping never shuts down a number reused since.
        base::lock done(mu);
        std::erase(fds, fd);
        ::close(fd);
      });
    }
  }

  // Waits until the app stops or d has passed; false when stopping.
  bool pause(std::chrono::milliseconds d) {
    // Fixed once, so that a wake-up for a finished download doesn't lengthen the wait.
    const auto until = clock::now() + d;
    base::lock lock(mu);
    while (!stopping && clock::now() < until) changed.waitUntil(mu, until);
    return !stopping;
  }

  void serve(int fd) {
    // Lives as long as the connection: a read can bring bytes past the current request, and they
    // stay here for the next one.
    std::string in;
    for (;;) {
      auto r = readHead(fd, in);
      if (!r) return;
      // The body is left unread, so the connection can't carry another request and is closed.
      if (r->chunked) {
        sendAll(fd,
                "HTTP/1.1 411 Length Required\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
      }
      const std::string path = r->target.substr(0, r->target.find('?'));
      bool keepOpen = false;
      if (r->method == "GET" && path == "/bytes") {
        keepOpen = sendBytes(fd, number(queryValue(r->target, "n"), 0),
                             queryValue(r->target, "chunked").has_value());
      } else if (r->method == "POST" && path == "/upload") {
        keepOpen = takeUpload(fd, in, r->contentLength.value_or(0));
      } else if (r->method == "GET" && path == "/events") {
        keepOpen =
            sendEvents(fd, std::chrono::milliseconds(number(queryValue(r->target, "every"), 100)),
                       number(queryValue(r->target, "count"), 3));
      } else if (r->method == "GET" && path == "/cut") {
        // keepOpen stays false, so serve returns and the connection's thread closes the socket,
        // which makes the cut.
        sendCut(fd, queryValue(r->target, "chunked").has_value());
      } else {
        // The body goes first; left in the buffer, it would be parsed as the next request's head.
        keepOpen = drop(fd, in, r->contentLength.value_or(0)) &&
                   sendAll(fd,
                           "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n"
                           "Content-Length: 9\r\n\r\nnot found");
      }
      if (!keepOpen) return;
    }
  }

  // Reads more into in; false at the end of the connection.
  static bool fill(int fd, std::string& in) {
    char buf[pieceSize];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  static std::optional<request> readHead(int fd, std::string& in) {
    std::size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      if (in.size() > 65536 || !fill(fd, in)) return std::nullopt;
    }
    // Keeps the CRLF of the last line, so the request line and each header line end in one and the
    // searches below find it. With no headers, head ends right after the request line and the loop
    // doesn't run.
    const std::string head = in.substr(0, end + 2);
    in.erase(0, end + 4);
    request r;
    const std::size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return std::nullopt;
    r.method = head.substr(0, sp1);
    r.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    for (std::size_t at = head.find("\r\n") + 2; at < head.size();) {
      const std::size_t eol = head.find("\r\n", at);
      std::string line = head.substr(at, eol - at);
      at = eol + 2;
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string_view value(line);
      value.remove_prefix(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (name == "content-length") r.contentLength = number(value, 0);
      if (name == "transfer-encoding" && value.find("chunked") != std::string_view::npos)
        r.chunked = true;
    }
    return r;
  }

  // Reads n body bytes, handing each piece to take.
  template <class F>
  static bool readBody(int fd, std::string& in, std::uint64_t n, F take) {
    // Uses up what came along with the head before reading more, and takes at most n bytes,
    // leaving any that follow for the next readHead.
    while (n > 0) {
      if (in.empty() && !fill(fd, in)) return false;
      const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, in.size()));
      take(std::string_view(in).substr(0, k));
      in.erase(0, k);
      n -= k;
    }
    return true;
  }

  static bool drop(int fd, std::string& in, std::uint64_t n) {
    return readBody(fd, in, n, [](std::string_view) {});
  }

  bool sendBytes(int fd, std::uint64_t n, bool chunked) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
    head += chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                    : "Content-Length: " + std::to_string(n) + "\r\n\r\n";
    bool ok = sendAll(fd, head);
    sha256 sum;
    std::string piece(pieceSize, '\0');
    std::uint64_t sent = 0;
    while (ok && sent < n) {
      // For n = 8 MiB + 5 this gives 128 pieces of 65536 bytes and a last one of 5.
      const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(pieceSize, n - sent));
      piece.resize(k);
      fillPattern(sent, piece);
      ok = sendAll(fd, chunked ? chunk(piece) : piece);
      if (!ok) break;
      // Hashed and counted only once the whole piece is sent, so sha and sent describe the same
      // bytes even when a later piece fails.
      sum.add(piece);
      sent += k;
      // Taken after the send, never across it: a send blocked by a slow reader must not keep
      // sending() or other connections waiting.
      base::lock lock(mu);
      sending += k;
    }
    if (ok && chunked) ok = sendAll(fd, "0\r\n\r\n");
    base::lock lock(mu);
    // Done under the same lock as the push, so no reader sees a download both in progress and
    // ended.
    sending -= sent;
    downloads.push_back({sent, sum.hex(), ok, clock::now()});
    changed.notifyAll();
    return ok;
  }

  static bool takeUpload(int fd, std::string& in, std::uint64_t n) {
    sha256 sum;
    if (!readBody(fd, in, n, [&](std::string_view piece) { sum.add(piece); })) return false;
    const std::string body = std::to_string(sum.bytes()) + " " + sum.hex();
    return sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body);
  }

  bool sendEvents(int fd, std::chrono::milliseconds every, std::uint64_t count) {
    {
      base::lock lock(mu);
      eventTimes.clear();
    }
    if (!sendAll(fd,
                 "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                 "Cache-Control: no-cache\r\nTransfer-Encoding: chunked\r\n\r\n"))
      return false;
    for (std::uint64_t i = 1; i <= count; ++i) {
      // The pause comes before each event: with every=400 and count=4 they go about 400, 800, 1200
      // and 1600 ms after the head.
      if (!pause(every)) return false;
      {
        base::lock lock(mu);
        // Noted before the send, since the visitor could otherwise have the event before its time
        // is taken.
        eventTimes.push_back(clock::now());
      }
      if (!sendAll(fd, chunk("data: " + std::to_string(i) + "\n\n"))) return false;
    }
    return sendAll(fd, "0\r\n\r\n");
  }

  static void sendCut(int fd, bool chunked) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
    head += chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                    : "Content-Length: " + std::to_string(cutAnnounced) + "\r\n\r\n";
    if (!sendAll(fd, head)) return;
    // Three pieces of 100000 bytes make up the 300000, out of 1000000 announced.
    std::string piece(cutSent / 3, '\0');
    for (std::uint64_t at = 0; at < cutSent; at += piece.size()) {
      fillPattern(at, piece);
      if (!sendAll(fd, chunked ? chunk(piece) : piece)) return;
    }
    // The connection closes here, before the length or the last chunk.
  }
};

bodyApp::bodyApp() : s_(std::make_shared<state>()) {
  s_->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 lets the kernel pick a free port, which getsockname reads back into addr.
  if (::bind(s_->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s_->listenFd, 64) != 0 ||
      ::getsockname(s_->listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return;
  s_->port = ntohs(addr.sin_port);
  s_->acceptThread = std::thread([s = s_.get()] { s->acceptLoop(); });
}

bodyApp::~bodyApp() {
  {
    base::lock lock(s_->mu);
    s_->stopping = true;
    s_->changed.notifyAll();
    // A blocked accept, read or write returns once its socket is shut down.
    ::shutdown(s_->listenFd, SHUT_RDWR);
    for (int fd : s_->fds) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined first, because this thread is the one that adds to threads; after it, the list is
  // final.
  if (s_->acceptThread.joinable()) s_->acceptThread.join();
  std::vector<std::thread> threads;
  {
    base::lock lock(s_->mu);
    // Moved out so that the joins run without the lock, which each connection thread needs to
    // remove its fd before it can end.
    threads.swap(s_->threads);
  }
  for (auto& t : threads) t.join();
  ::close(s_->listenFd);
}

std::string bodyApp::url() const {
  return "http://127.0.0.1:" + std::to_string(s_->port);
}

std::vector<download> bodyApp::downloads() const {
  base::lock lock(s_->mu);
  return s_->downloads;
}

// n counts from the app's start, so a caller waiting for one more passes the earlier count plus
// one.
bool bodyApp::waitDownloads(std::size_t n, std::chrono::milliseconds timeout) const {
  const auto until = clock::now() + timeout;
  base::lock lock(s_->mu);
  while (s_->downloads.size() < n && clock::now() < until) s_->changed.waitUntil(s_->mu, until);
  return s_->downloads.size() >= n;
}

std::uint64_t bodyApp::sending() const {
  base::lock lock(s_->mu);
  return s_->sending;
}

std::vector<clock::time_point> bodyApp::eventTimes() const {
  base::lock lock(s_->mu);
  return s_->eventTimes;
}

}  // namespace streams
