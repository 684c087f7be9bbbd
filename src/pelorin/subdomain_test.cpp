/*
 * Checks the digest for fixed inputs and the public address lookup against servers on loopback.
 * The scripted server accepts on one thread and gives each connection its own, which collects
 * bytes up to a blank line, records the request, asks the handler for a reply and then does what
 * the reply says next. Tests read the recorded requests back under the same mutex. The fixture
 * clears proxy and certificate variables before each lookup test and puts them back afterwards.
 */
#include "pelorin/subdomain.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "peers/local_app.h"
#include "peers/test_certs.h"
#include "text/strings.h"

namespace {

using namespace std::chrono_literals;
using clock_ = std::chrono::steady_clock;

TEST(SubdomainFrom, DigestOfTheJoinedInputs) {
  const struct {
    std::string address, host, secret, want;
  } cases[] = {
      {"a", "b", "c", "cbd2be7b"},  // SHA-256("a-b-c") = cbd2be7b96f7...
      {"203.0.113.7", "box", "s", "665d78b1"},
      {"unknown-ip", "", "", "2c07bfc2"},      // lookup failed, no host name, no secret
      {"", "host", "", "6a30da0b"},            // an empty answer
      {"1.2.3.4", "", "secret", "1226eeda"},   // no host name: two dashes in a row
      {"unknown-ip", "host", "", "b3580eda"},  // the input ends with the dash after the host
  };
  for (const auto& c : cases)
    EXPECT_EQ(subdomainFrom(c.address, c.host, c.secret), c.want) << c.address << "|" << c.host;
}

// A loopback HTTP server for the lookup: each request read is answered by the handler.
class lookupServer {
 public:
  // What the connection does once the reply's bytes are written: read the next request, close, or
  // stay open and silent until the server is destroyed. Empty bytes write nothing, so with close
  // the client sees the connection end unanswered.
  enum class then { keepAlive, close, stall };
  struct reply {
    std::string bytes;
    then after = then::keepAlive;
  };
  using handler = std::function<reply(const std::string& request)>;

  explicit lookupServer(handler h) : handler_(std::move(h)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port is left 0, so the system picks a free one and getsockname tells which.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::abort();
    port_ = ntohs(a.sin_port);
    // Started in the body rather than the initialiser list: the thread uses members declared after
    // acceptor_, which exist only by now.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  // The acceptor is joined first because it alone appends to connections_; after that the list can
  // be walked without a lock. The threads notice stop_ at their next loop test.
  ~lookupServer() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : connections_) t.join();
    close(fd_);
  }

  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Waits up to 50 ms for fd to become readable; false when stopping.
  bool readable(int fd) {
    // The short timeout brings the calling loops back to their test of stop_, since nothing else
    // would wake them from a silent socket.
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 50) > 0;
  }

  void acceptLoop() {
    while (!stop_) {
      if (!readable(fd_)) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) connections_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int c) {
    std::string buf;
    char chunk[4096];
    while (!stop_) {
      auto end = buf.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (!readable(c)) continue;
        ssize_t n = read(c, chunk, sizeof chunk);
        if (n <= 0) break;
        buf.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      // The blank line ends the request, as bodies are not read. Bytes beyond it stay in buf for
      // the next turn.
      std::string request = buf.substr(0, end + 4);
      buf.erase(0, end + 4);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(request);
      }
      reply r = handler_(request);
      if (!r.bytes.empty() && write(c, r.bytes.data(), r.bytes.size()) < 0) break;
      if (r.after == then::close) break;
      if (r.after == then::stall) {
        while (!stop_) readable(c);  // hold the connection open, silent, until the end
      }
    }
    close(c);
  }

  handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // touched only by the acceptor until it is joined
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
};

// Content-Length counts the body's bytes, and extra must bring its own line ends: 200 with "abc"
// gives a length of 3, then the blank line and the body.
std::string http(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

// A loopback port bound but not listening: connections to it are refused.
class refusingPort {
 public:
  // The socket is held until destruction so that the port stays reserved while the test uses it.
  refusingPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::abort();
    port_ = ntohs(a.sin_port);
  }
  ~refusingPort() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1, port_ = 0;
};

// The lookup must reach the loopback server directly, whatever proxy the environment names,
// and starts from the system's trust roots.
class PublicIP : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      // Copied before the unset, which may invalidate the pointer getenv returned.
      if (const char* v = std::getenv(name)) saved_[name] = v;
      unsetenv(name);  // NOLINT(concurrency-mt-unsafe): before the test starts any thread
    }
  }
  void TearDown() override {
    // Restores only variables that were set before the test; one that a test adds itself must be
    // removed there.
    for (const auto& [name, value] : saved_) {
      setenv(name.c_str(), value.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): its threads ended
    }
  }

 private:
  std::map<std::string, std::string> saved_;
};

TEST_F(PublicIP, AnswersThatArrive) {
  refusingPort refused;
  const std::string refusedURL = "http://127.0.0.1:" + std::to_string(refused.port()) + "/";
  using then = lookupServer::then;
  // The second case keeps 125 sevens and three of the four spaces, 128 bytes, and trimming leaves
  // the sevens. With stall, a client waiting for all 1000 announced bytes would run into its time
  // limit instead of returning at 128.
  const struct {
    const char* what;
    lookupServer::reply reply;
    std::string want;
  } cases[] = {
      {"address and a newline", {http(200, "203.0.113.7\n")}, "203.0.113.7"},
      {"only the first 128 bytes, then trimmed",
       {http(200, std::string(125, '7') + "    zzzz")},
       std::string(125, '7')},
      {"128 bytes in: the rest is not waited for",
       {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(200, 'a'), then::stall},
       std::string(128, 'a')},
      {"error status: its body is used", {http(404, "not found\n")}, "not found"},
      {"Unicode white space trimmed", {http(500, " \u00a0oops\u2003\r\n")}, "oops"},
      {"empty answer", {http(200, "")}, ""},
      {"body ended by the server closing",
       {"HTTP/1.1 200 OK\r\n\r\n10.1.2.3 ", then::close},
       "10.1.2.3"},
      {"informational head before the answer",
       {"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + http(200, "abc")},
       "abc"},
      {"closed before any answer", {"", then::close}, "unknown-ip"},
      {"garbage instead of a head", {"hello\r\n\r\n", then::close}, "unknown-ip"},
      {"redirect to a refusing port",
       {http(302, "", "Location: " + refusedURL + "\r\n")},
       "unknown-ip"},
  };
  for (const auto& c : cases) {
    lookupServer server([&](const std::string&) { return c.reply; });
    const auto start = clock_::now();
    EXPECT_EQ(publicIP(server.url()), c.want) << c.what;
    // Generous: none of these waits for the three-second limit.
    EXPECT_LT(clock_::now() - start, 2500ms) << c.what;
  }
  EXPECT_EQ(publicIP(refusedURL), "unknown-ip");
}

TEST_F(PublicIP, FollowsRedirectsAndSendsNoHeadersOfItsOwn) {
  lookupServer server([](const std::string& request) -> lookupServer::reply {
    // The space after the path makes the match exact. The Location is relative, so the client has
    // to resolve it against the server's own address.
    if (request.starts_with("GET /moved ")) return {http(301, "moved", "Location: /ip\r\n")};
    return {http(200, "192.0.2.1\n")};
  });
  EXPECT_EQ(publicIP(server.url("/moved")), "192.0.2.1");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[1].starts_with("GET /ip HTTP/1.1\r\n")) << requests[1];
  for (const auto& r : requests) {
    // Only Host: no Accept, no User-Agent, no body.
    auto headers = r.substr(r.find("\r\n") + 2);
    EXPECT_TRUE(text::equalFold(headers.substr(0, 5), "Host:")) << r;
    // The recorded text ends with two line ends, so the first one sitting four characters before
    // the end proves a single header line.
    EXPECT_EQ(headers.find("\r\n"), headers.size() - 4) << r;
  }
}

TEST_F(PublicIP, ServerThatNeverAnswersGivesUnknownWithinTheLimit) {
  lookupServer server([](const std::string&) {
    return lookupServer::reply{"", lookupServer::then::stall};
  });
  const auto start = clock_::now();
  EXPECT_EQ(publicIP(server.url()), "unknown-ip");
  // Twice the three-second limit, to allow for a slow machine.
  EXPECT_LT(clock_::now() - start, 6s);
}

// The head has arrived, so the 11 bytes of the promised 50 count as the answer when the time runs
// out, unlike the silent server above, which gives unknown-ip.
TEST_F(PublicIP, BodyThatStallsKeepsWhatArrived) {
  lookupServer server([](const std::string&) {
    return lookupServer::reply{"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n198.51.100.",
                               lookupServer::then::stall};
  });
  const auto start = clock_::now();
  EXPECT_EQ(publicIP(server.url()), "198.51.100.");
  EXPECT_LT(clock_::now() - start, 6s);
}

// The lookup trusts the roots the tunnel's TLS trusts: the system's, or those that
// SSL_CERT_FILE and SSL_CERT_DIR name.
TEST_F(PublicIP, HttpsLookupTrustsTheRootsTheEnvironmentNames) {
  testing_support::testCertificates certs;
  ASSERT_TRUE(certs.ok);
  peers::localApp lookup({certs.certFile, certs.keyFile});
  lookup.route("/", peers::localApp::text(200, "203.0.113.9\n"));
  const std::string url = lookup.url() + "/";

  // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread reads the environment here
  setenv("SSL_CERT_FILE", certs.caFile.c_str(), 1);
  EXPECT_EQ(publicIP(url), "203.0.113.9");
  unsetenv("SSL_CERT_FILE");  // NOLINT(concurrency-mt-unsafe): the lookup's threads ended
  // Holds only if the roots are chosen afresh for each call, not kept from the lookup that
  // succeeded.
  EXPECT_EQ(publicIP(url), "unknown-ip") << "the test authority is no system root";
  // The count stays at the one from the first lookup, because a client that rejects the
  // certificate ends before sending its request.
  EXPECT_EQ(lookup.requests().size(), 1u) << "nothing is sent to an untrusted peer";
}

}  // namespace
