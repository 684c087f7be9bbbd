/*
 * Each accepted client gets its own thread, which runs the derived class's greet() and then copies
 * bytes both ways between the client and the fixed target port. The CONNECT and SOCKS5 variants
 * differ in greet(), which reads the handshake, records what was asked for and answers. Sockets,
 * serving threads and recorded values sit in lists that several threads share through mu_. Sockets
 * stay in their list after a connection ends and are closed by stop(), once the threads using them
 * have been joined.
 */
#include "peers/proxies.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace testing_support {

namespace {

// Loops because read() may deliver less than asked for. End of stream and errors both give false.
// With n == 0 it returns true without touching the socket, which the SOCKS5 code relies on for
// empty fields.
bool readExact(int fd, char* buf, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::read(fd, buf, n);
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could
    // kill the test process.
    ssize_t put = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (put <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Copies one direction until end of stream or an error. Shutting down the write side of `to`
// passes the end of stream on while the opposite direction can still run. Neither descriptor is
// closed here, since the other direction may be using both.
void pipeBytes(int from, int to) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n <= 0 || !writeAll(to, std::string_view(buf, static_cast<std::size_t>(n)))) break;
  }
  ::shutdown(to, SHUT_WR);
  ::shutdown(from, SHUT_RD);
}

std::string base64(std::string_view s) {
  // Four characters per started group of three bytes: 5 bytes give 4 * ((5 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a final NUL, which falls on the string's own terminator.
  std::string out(4 * ((s.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                  reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  return out;
}

}  // namespace

relayProxy::relayProxy(int targetPort) : targetPort_(targetPort) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // sin_port stays 0, so the kernel picks a free port; getsockname() below finds out which.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Unbound, listen() would take every address.
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("bind 127.0.0.1");
    std::abort();
  }
  ::listen(listenFd_, 16);
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

void relayProxy::start() {
  acceptor_ = std::thread([this] { acceptLoop(); });
}

relayProxy::~relayProxy() {
  stop();
}

void relayProxy::stop() {
  // The first call does the work and later ones return at once, so the base destructor can call
  // stop() again after a derived one.
  if (stopping_.exchange(true)) return;
  // The acceptor goes first because it adds to threads_; once it is joined, that list can be
  // walked without the lock.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mu_);
    // Shutting down wakes threads blocked in read(). Closing waits until after the joins, so that
    // no thread uses a descriptor number that has been given out again.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined without holding mu_, because serve() and record() lock it and would deadlock.
  for (auto& t : threads_) t.join();
  for (int fd : fds_) ::close(fd);
  ::close(listenFd_);
}

void relayProxy::acceptLoop() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 50 ms limit lets the loop notice stopping_ even when no client connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    fds_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

// Early exits shut the client socket down but do not close it: fds_ still lists it, and stop()
// would close the number a second time.
void relayProxy::serve(int fd) {
  if (!greet(fd)) {
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
  // greet() has already reported success by now, so a target that cannot be reached looks to the
  // client like a tunnel that closes at once.
  int up = connectLoopback(targetPort_);
  if (up < 0) {
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
  {
    std::lock_guard lock(mu_);
    fds_.push_back(up);
  }
  // The extra thread carries target to client while this one carries client to target. It is
  // joined here, so joining the serving thread covers both.
  std::thread back([up, fd] { pipeBytes(up, fd); });
  pipeBytes(fd, up);
  back.join();
}

void relayProxy::record(std::string destination, std::string credential) {
  // Both lists grow under one lock, so equal indexes describe the same attempt.
  std::lock_guard lock(mu_);
  destinations_.push_back(std::move(destination));
  credentials_.push_back(std::move(credential));
}

std::vector<std::string> relayProxy::destinations() const {
  std::lock_guard lock(mu_);
  return destinations_;
}

std::vector<std::string> relayProxy::credentials() const {
  std::lock_guard lock(mu_);
  return credentials_;
}

testConnectProxy::testConnectProxy(int targetPort, std::string required)
    : relayProxy(targetPort), required_(std::move(required)) {
  start();
}
testConnectProxy::~testConnectProxy() {
  stop();
}

std::string testConnectProxy::url(const std::string& userinfo) const {
  return "http://" + (userinfo.empty() ? "" : userinfo + "@") +
         "127.0.0.1:" + std::to_string(port());
}

bool testConnectProxy::greet(int fd) {
  // Byte by byte, so nothing after the request head is taken from the client.
  std::string head;
  char c;
  while (head.size() < 65536 && !head.ends_with("\r\n\r\n")) {
    if (!readExact(fd, &c, 1)) return false;
    head += c;
  }
  if (!head.starts_with("CONNECT ")) return false;
  // "CONNECT " is 8 characters long. In "CONNECT tunnel.test:443 HTTP/1.1" the next space is at
  // 23, so the 15 characters from 8 on are "tunnel.test:443".
  std::string destination = head.substr(8, head.find(' ', 8) - 8);
  std::string auth;
  // The leading line break ties the match to the start of a header line.
  const std::string field = "\r\nProxy-Authorization: ";
  if (auto at = head.find(field); at != std::string::npos) {
    auto start = at + field.size();
    auth = head.substr(start, head.find("\r\n", start) - start);
  }
  // Recorded before the credential check, so refused attempts are listed too, with an empty
  // credential if the header was absent.
  record(destination, auth);
  if (!required_.empty() && auth != "Basic " + base64(required_)) {
    writeAll(fd, "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
    return false;
  }
  return writeAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
}

testSocks5Proxy::testSocks5Proxy(int targetPort, std::string user, std::string password)
    : relayProxy(targetPort), user_(std::move(user)), password_(std::move(password)) {
  start();
}
testSocks5Proxy::~testSocks5Proxy() {
  stop();
}

std::string testSocks5Proxy::url(const std::string& userinfo) const {
  return "socks5://" + (userinfo.empty() ? "" : userinfo + "@") +
         "127.0.0.1:" + std::to_string(port());
}

// Greeting, optional login and request are read in that order and by exact lengths, so bytes the
// client sends after them stay in the socket for pipeBytes().
bool testSocks5Proxy::greet(int fd) {
  char hello[2];
  if (!readExact(fd, hello, 2) || hello[0] != 5) return false;
  // hello[1] is the number of methods offered. Without the unsigned cast, a count above 127 could
  // turn negative and ask for an enormous string.
  std::string methods(static_cast<unsigned char>(hello[1]), '\0');
  if (!readExact(fd, methods.data(), methods.size())) return false;
  bool wantAuth = !user_.empty();
  // Method 2 is user name and password, 0 is no login. The client must offer the one chosen here,
  // or it gets 0xff, "no acceptable method".
  char method = wantAuth ? 2 : 0;
  if (methods.find(method) == std::string::npos) {
    writeAll(fd, std::string("\x05\xff", 2));
    return false;
  }
  if (!writeAll(fd, std::string{5, method})) return false;
  std::string credential;
  if (wantAuth) {
    char ver[2];
    if (!readExact(fd, ver, 2)) return false;
    std::string name(static_cast<unsigned char>(ver[1]), '\0');
    char plen;
    if (!readExact(fd, name.data(), name.size()) || !readExact(fd, &plen, 1)) return false;
    std::string pass(static_cast<unsigned char>(plen), '\0');
    if (!readExact(fd, pass.data(), pass.size())) return false;
    credential = name + ":" + pass;
    bool good = name == user_ && pass == password_;
    // Status 0 means success. A rejected login is recorded with an empty destination, as the
    // client has not named one yet.
    if (!writeAll(fd, std::string{1, static_cast<char>(good ? 0 : 1)}) || !good) {
      record("", credential);
      return false;
    }
  }
  char req[4];
  // The four bytes are version, command, a reserved byte and address type; command 1 is CONNECT.
  if (!readExact(fd, req, 4) || req[0] != 5 || req[1] != 1) return false;
  std::string host;
  // Type 1 is four IPv4 bytes, type 3 a length byte and a host name. Other types, IPv6 among them,
  // drop the connection.
  if (req[3] == 1) {
    unsigned char a[4];
    if (!readExact(fd, reinterpret_cast<char*>(a), 4)) return false;
    host = std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]);
  } else if (req[3] == 3) {
    char len;
    if (!readExact(fd, &len, 1)) return false;
    host.resize(static_cast<unsigned char>(len));
    if (!readExact(fd, host.data(), host.size())) return false;
  } else {
    return false;
  }
  unsigned char port[2];
  if (!readExact(fd, reinterpret_cast<char*>(port), 2)) return false;
  // The port arrives high byte first: 0x01 0xBB gives 1 << 8 | 187 = 443.
  record(host + ":" + std::to_string(port[0] << 8 | port[1]), credential);
  return writeAll(fd, std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10));
}

}  // namespace testing_support
