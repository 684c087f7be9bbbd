#include "peers/local_app.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace peers {

struct connection {
  int fd = -1;  // -1 once closed by a reset
  SSL* ssl = nullptr;
  std::string buffered;  // bytes read past the last request

  // Reads more bytes into buffered; false at end or error.
  bool fill() {
    char buf[16384];
    int n = ssl != nullptr ? SSL_read(ssl, buf, sizeof buf)
                           : static_cast<int>(::recv(fd, buf, sizeof buf, 0));
    if (n <= 0) return false;
    buffered.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      int n = ssl != nullptr
                  ? SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()))
                  : static_cast<int>(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
};

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string reasonFor(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

std::string head(int status, const headerLines& headers) {
  std::string s = "HTTP/1.1 " + std::to_string(status) + " " + reasonFor(status) + "\r\n";
  for (const auto& [n, v] : headers) s += n + ": " + v + "\r\n";
  return s;
}

bool framed(const headerLines& headers) {
  return std::any_of(headers.begin(), headers.end(), [](const auto& h) {
    return equalFold(h.first, "Content-Length") || equalFold(h.first, "Transfer-Encoding");
  });
}

// Reads one request; false when the connection ended first.
bool readRequest(connection& c, recordedRequest& r) {
  std::size_t end;
  while ((end = c.buffered.find("\r\n\r\n")) == std::string::npos) {
    if (c.buffered.size() > (1 << 20) || !c.fill()) return false;
  }
  std::string_view headText = std::string_view(c.buffered).substr(0, end);
  auto lineEnd = headText.find("\r\n");
  r.requestLine = headText.substr(0, lineEnd);
  auto sp1 = r.requestLine.find(' ');
  auto sp2 = r.requestLine.rfind(' ');
  r.method = r.requestLine.substr(0, sp1);
  if (sp1 != std::string::npos && sp2 > sp1)
    r.target = r.requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  r.path = r.target.substr(0, r.target.find('?'));
  std::size_t length = 0;
  bool expectContinue = false;
  while (lineEnd != std::string_view::npos) {
    headText.remove_prefix(lineEnd + 2);
    lineEnd = headText.find("\r\n");
    std::string_view line = headText.substr(0, lineEnd);
    auto colon = line.find(':');
    std::string name(line.substr(0, colon));
    std::string value(colon == std::string_view::npos ? "" : trimBlanks(line.substr(colon + 1)));
    if (equalFold(name, "Content-Length")) length = std::strtoull(value.c_str(), nullptr, 10);
    if (equalFold(name, "Expect") && equalFold(value, "100-continue")) expectContinue = true;
    r.headers.emplace_back(std::move(name), std::move(value));
  }
  c.buffered.erase(0, end + 4);
  if (expectContinue && length > 0) c.write("HTTP/1.1 100 Continue\r\n\r\n");
  while (c.buffered.size() < length) {
    if (!c.fill()) return false;
  }
  r.body = c.buffered.substr(0, length);
  c.buffered.erase(0, length);
  return true;
}

}  // namespace

std::vector<std::string> recordedRequest::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (n == name) out.push_back(v);
  }
  return out;
}

std::optional<std::string> recordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

std::vector<std::string> recordedRequest::names() const {
  std::vector<std::string> out;
  for (const auto& h : headers) out.push_back(h.first);
  return out;
}

void exchange::reply(int status, const headerLines& headers, std::string_view body) {
  std::string s = head(status, headers);
  if (!framed(headers)) s += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  s += "\r\n";
  if (request.method != "HEAD") s += body;
  answered_ = true;
  conn_.write(s);
}

void exchange::replyChunked(int status, const headerLines& headers,
                            const std::vector<std::string>& pieces) {
  std::string s = head(status, headers) + "Transfer-Encoding: chunked\r\n\r\n";
  char size[32];
  for (const auto& p : pieces) {
    std::snprintf(size, sizeof size, "%zx\r\n", p.size());
    s += size + p + "\r\n";
  }
  s += "0\r\n\r\n";
  answered_ = true;
  conn_.write(s);
}

void exchange::writeRaw(std::string_view bytes) {
  answered_ = true;
  conn_.write(bytes);
}

bool exchange::tryWrite(std::string_view bytes) {
  answered_ = true;
  return conn_.write(bytes) && !app_.stalled(std::chrono::milliseconds(0));
}

void exchange::reset() {
  std::lock_guard lock(app_.mu_);
  linger abort{1, 0};  // no lingering: close sends RST
  ::setsockopt(conn_.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(conn_.fd);
  conn_.fd = -1;
  close_ = true;
  answered_ = true;
}

void exchange::stall(std::chrono::milliseconds d) {
  app_.stalled(d);
}

localApp::localApp() : localApp(tlsFiles{}) {}

localApp::localApp(tlsFiles files) {
  std::signal(SIGPIPE, SIG_IGN);  // a client that went away must not end the test process
  if (!files.certFile.empty()) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx, files.certFile.c_str());
    SSL_CTX_use_PrivateKey_file(ctx, files.keyFile.c_str(), SSL_FILETYPE_PEM);
    sslCtx_ = ctx;
  }
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Unbound, listen() would take every address.
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("bind 127.0.0.1");
    std::abort();
  }
  ::listen(listenFd_, 512);
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

localApp::~localApp() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& c : conns_) {
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
  }
  stopCv_.notify_all();
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptThread_.join();
  // No new connection thread starts once the accept loop has ended.
  for (auto& t : threads_) t.join();
  ::close(listenFd_);
  for (auto& c : conns_) {
    if (c->ssl != nullptr) SSL_free(c->ssl);
    if (c->fd >= 0) ::close(c->fd);
  }
  if (sslCtx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(sslCtx_));
}

std::string localApp::url() const {
  return std::string(sslCtx_ != nullptr ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(port_);
}

void localApp::route(std::string path, handler h) {
  std::lock_guard lock(mu_);
  routes_[std::move(path)] = std::move(h);
}

std::vector<recordedRequest> localApp::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t localApp::connections() const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(accepted_);
}

void localApp::clear() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

bool localApp::stalled(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return stopCv_.wait_for(lock, d, [this] { return stopping_; });
}

void localApp::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_shared<connection>();
    c->fd = fd;
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    conns_.push_back(c);
    threads_.emplace_back([this, c] { serve(c); });
  }
}

void localApp::serve(std::shared_ptr<connection> c) {
  int id;
  {
    std::lock_guard lock(mu_);
    id = ++accepted_;
  }
  if (sslCtx_ != nullptr) {
    c->ssl = SSL_new(static_cast<SSL_CTX*>(sslCtx_));
    SSL_set_fd(c->ssl, c->fd);
    if (SSL_accept(c->ssl) != 1) {
      ERR_clear_error();
      ::shutdown(c->fd, SHUT_RDWR);
      return;
    }
  }
  for (;;) {
    recordedRequest r;
    r.connection = id;
    if (!readRequest(*c, r)) break;
    handler h;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(r);
      auto it = routes_.find(r.path);
      if (it != routes_.end()) h = it->second;
    }
    exchange ex(r, *this, *c);
    if (h) {
      h(ex);
    } else {
      ex.reply(200, {{"Content-Type", "text/plain"}}, "ok");
    }
    bool closeAsked = std::any_of(r.headers.begin(), r.headers.end(), [](const auto& h) {
      return equalFold(h.first, "Connection") && equalFold(h.second, "close");
    });
    if (ex.reset_) {
      // Linger 0: close sends a reset at once.
      linger off{1, 0};
      ::setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
      std::lock_guard lock(mu_);
      ::close(c->fd);
      c->fd = -1;
      return;
    }
    if (ex.close_ || closeAsked || !ex.answered_) break;
  }
  ::shutdown(c->fd, SHUT_RDWR);
}

handler localApp::text(int status, std::string body, headerLines headers) {
  return [=](exchange& ex) { ex.reply(status, headers, body); };
}

handler localApp::redirect(int status, std::string location) {
  return [=](exchange& ex) { ex.reply(status, {{"Location", location}}, "moved"); };
}

handler localApp::gzipped(std::string body, headerLines headers) {
  std::string packed = gzipCompress(body);
  headers.emplace_back("Content-Encoding", "gzip");
  return [=](exchange& ex) { ex.reply(200, headers, packed); };
}

handler localApp::stalledBody(std::size_t total, std::size_t sent) {
  return [=](exchange& ex) {
    ex.writeRaw("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n" +
                std::string(sent, 'x'));
    ex.stall(std::chrono::seconds(30));
    ex.close();
  };
}

std::string gzipCompress(std::string_view data) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

bool makeSelfSignedCert(const std::string& dir, localApp::tlsFiles& files) {
  files.certFile = dir + "/cert.pem";
  files.keyFile = dir + "/key.pem";
  std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
      files.keyFile + "' -out '" + files.certFile + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace peers
