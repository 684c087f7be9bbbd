// Streamed exchanges against an app on a raw loopback socket that the test drives byte by
// byte: the answer's pieces with back-pressure, a body fed piece by piece, an upgrade as a
// two-way pipe, a cancel, a cut answer, and HTTP passed on as it came. Each runs over our
// own connections and, where the hosts file names this machine, over libcurl's.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "forward/loop_thread.h"
#include "net/http/body_sink.h"
#include "net/http/http_client.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// One app connection at a time, on 127.0.0.1, every wait bounded.
class rawApp {
 public:
  rawApp() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port_ = ntohs(a.sin_port);
  }
  ~rawApp() {
    closeConnection();
    ::close(listener_);
  }
  rawApp(const rawApp&) = delete;
  rawApp& operator=(const rawApp&) = delete;

  int port() const { return port_; }

  bool accept() {
    if (!ready(listener_, POLLIN, 5s)) return false;
    conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_ >= 0;
  }

  // Reads until what came holds until (or the connection ends, or 5 s pass): all of it.
  std::string readUntil(std::string_view until) {
    const auto end = clock_type::now() + 5s;
    while (got_.find(until) == std::string::npos && clock_type::now() < end) {
      if (!ready(conn_, POLLIN, 100ms)) continue;
      char buf[4096];
      const ssize_t n = ::recv(conn_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got_.append(buf, static_cast<std::size_t>(n));
    }
    return got_;
  }

  // Reads until n bytes in all have come (or the connection ends, or 10 s pass).
  std::size_t readUpTo(std::size_t n) {
    const auto end = clock_type::now() + 10s;
    std::vector<char> buf(1 << 16);
    while (got_.size() < n && clock_type::now() < end) {
      if (!ready(conn_, POLLIN, 100ms)) continue;
      const ssize_t k = ::recv(conn_, buf.data(), std::min(buf.size(), n - got_.size()), 0);
      if (k <= 0) break;
      got_.append(buf.data(), static_cast<std::size_t>(k));
    }
    return got_.size();
  }

  // Whether the client closed its side (EOF or reset) within limit, after any bytes left.
  bool sawClose(std::chrono::milliseconds limit) {
    const auto end = clock_type::now() + limit;
    while (clock_type::now() < end) {
      if (!ready(conn_, POLLIN, 50ms)) continue;
      char buf[4096];
      const ssize_t n = ::recv(conn_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      got_.append(buf, static_cast<std::size_t>(n));
    }
    return false;
  }

  void write(std::string_view bytes) {
    const auto end = clock_type::now() + 10s;
    while (!bytes.empty() && clock_type::now() < end) {
      if (!ready(conn_, POLLOUT, 100ms)) continue;
      const ssize_t n = ::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN) break;
      if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    EXPECT_TRUE(bytes.empty()) << bytes.size() << " bytes the client did not take";
  }

  // Writes what the socket takes without waiting: how much that was.
  std::size_t writeWhatFits(std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n =
          ::send(conn_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    return sent;
  }

  void shutdownWrite() { ::shutdown(conn_, SHUT_WR); }
  void closeConnection() {
    if (conn_ >= 0) ::close(conn_);
    conn_ = -1;
  }

 private:
  static bool ready(int fd, short events, std::chrono::milliseconds limit) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
  }

  int listener_ = -1;
  int conn_ = -1;
  int port_ = 0;
  std::string got_;
};

// What a sink heard, on the loop's thread; the test waits for it on its own.
class recordingSink final : public net::answerSink {
 public:
  std::function<void(net::requestFlow&)> onHead;  // runs inside head, on the loop
  std::shared_ptr<net::requestFlow> flow;

  void head(int s, net::headFields f) override {
    {
      std::lock_guard lock(mu_);
      if (heads_++ != 0 || over_) misordered_ = true;
      status_ = s;
      fields_ = std::move(f);
    }
    changed_.notify_all();
    if (onHead && flow) onHead(*flow);
  }
  void piece(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    if (heads_ == 0 || over_) misordered_ = true;
    body_.append(bytes);
    changed_.notify_all();
  }
  void end() override { finish(std::nullopt); }
  void failed(Error why) override { finish(std::move(why.text)); }
  void bodyTaken(std::size_t n) override {
    std::lock_guard lock(mu_);
    taken_ += n;
    changed_.notify_all();
  }

  // Waits at most 10 s for what(), under the sink's lock.
  template <class F>
  bool waitFor(F what) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return what(*this); });
  }

  int status() const { return status_; }
  std::optional<std::string_view> field(std::string_view name) const { return fields_.first(name); }
  const std::string& body() const { return body_; }
  bool over() const { return over_; }
  bool ended() const { return over_ && !failure_; }
  const std::optional<std::string>& failure() const { return failure_; }
  std::size_t taken() const { return taken_; }
  bool headCame() const { return heads_ != 0; }
  bool misordered() const { return misordered_; }

  std::size_t bodySize() {
    std::lock_guard lock(mu_);
    return body_.size();
  }
  bool overNow() {
    std::lock_guard lock(mu_);
    return over_;
  }

 private:
  void finish(std::optional<std::string> failure) {
    std::lock_guard lock(mu_);
    if (over_) misordered_ = true;
    over_ = true;
    failure_ = std::move(failure);
    changed_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable changed_;
  int heads_ = 0;
  int status_ = 0;
  net::headFields fields_;
  std::string body_;
  bool over_ = false;
  std::optional<std::string> failure_;
  std::size_t taken_ = 0;
  bool misordered_ = false;
};

// A name other than localhost that the hosts file gives 127.0.0.1 (libcurl looks it up and
// carries the exchange), or "".
std::string loopbackName() {
  std::ifstream hosts("/etc/hosts");
  for (std::string line; std::getline(hosts, line);) {
    std::istringstream fields(line.substr(0, line.find('#')));
    std::string address, name;
    if (!(fields >> address) || address != "127.0.0.1") continue;
    while (fields >> name) {
      if (name != "localhost" && !name.ends_with(".localhost")) return name;
    }
  }
  return "";
}

// The hosts to reach the app by: its address (our transport) and a name (libcurl's).
std::vector<std::string> hosts() {
  std::vector<std::string> all{"127.0.0.1"};
  if (auto name = loopbackName(); !name.empty()) all.push_back(name);
  return all;
}

class streamExchange : public testing::TestWithParam<std::string> {
 protected:
  std::string url(const rawApp& app, std::string_view path = "/s") const {
    return "http://" + GetParam() + ":" + std::to_string(app.port()) + std::string(path);
  }
  bool viaCurl() const { return GetParam() != "127.0.0.1"; }

  // Starts the exchange on the loop's thread; the flow is the sink's too.
  std::shared_ptr<net::requestFlow> start(net::httpRequest req,
                                          const std::shared_ptr<recordingSink>& sink) {
    std::promise<std::shared_ptr<net::requestFlow>> started;
    loop_.onLoop([&] {
      auto flow = loop_.client().start(std::move(req), sink);
      sink->flow = flow;
      started.set_value(flow);
    });
    return started.get_future().get();
  }
  void onLoop(std::function<void()> f) { loop_.onLoop(std::move(f)); }

  static net::httpRequest request(std::string method, const std::string& u) {
    auto req = *net::newRequest(method, u, "");
    req.transparent = true;
    return req;
  }

  loopThread loop_{5s};
};

std::string answerHead(std::string_view rest) {
  return "HTTP/1.1 200 OK\r\n" + std::string(rest) + "\r\n";
}

// A sink paused in its head is sent nothing more, and the transport stops reading: the app's
// writes block. On resume the rest comes, every byte in order.
TEST_P(streamExchange, APausedAnswerStopsTheReadingUntilResumed) {
  rawApp app;
  auto sink = std::make_shared<recordingSink>();
  sink->onHead = [](net::requestFlow& f) { f.pause(); };
  auto flow = start(request("GET", url(app)), sink);
  ASSERT_TRUE(app.accept());
  app.readUntil("\r\n\r\n");

  // More than the kernel's buffers on both sides hold.
  std::string body(48 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
  app.write(answerHead("Content-Length: " + std::to_string(body.size()) + "\r\n"));
  ASSERT_TRUE(sink->waitFor([](auto& s) { return s.headCame(); }));
  std::size_t sent = 0;
  for (int i = 0; i < 100; ++i) {  // until the socket stops taking bytes
    const std::size_t n = app.writeWhatFits(std::string_view(body).substr(sent));
    sent += n;
    if (n == 0 && i > 10) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LT(sent, body.size()) << "the paused client read the whole body";
  EXPECT_EQ(sink->bodySize(), 0u) << "pieces after a pause";

  onLoop([flow] { flow->resume(); });
  app.write(std::string_view(body).substr(sent));
  ASSERT_TRUE(sink->waitFor([](auto& s) { return s.over(); }));
  EXPECT_TRUE(sink->ended()) << sink->failure().value_or("");
  EXPECT_TRUE(sink->body() == body) << "the body came changed (" << sink->body().size() << ")";
  EXPECT_FALSE(sink->misordered());
}

// The body fed piece by piece goes out framed by the caller's Content-Length, or chunked
// without one; bodyTaken counts the body bytes the socket took.
TEST_P(streamExchange, AFedBodyGoesOutWithItsLengthOrChunked) {
  struct framing {
    bool withLength;
    std::string headHas;
  };
  for (const auto& f :
       {framing{true, "Content-Length: 7\r\n"}, framing{false, "Transfer-Encoding: chunked\r\n"}}) {
    SCOPED_TRACE(f.headHas);
    rawApp app;
    auto sink = std::make_shared<recordingSink>();
    auto req = request("POST", url(app));
    req.streamedBody = true;
    if (f.withLength) req.header.push_back({"Content-Length", {"7"}});
    auto flow = start(std::move(req), sink);
    ASSERT_TRUE(app.accept());
    onLoop([flow] { flow->feed("abc"); });
    onLoop([flow] {
      flow->feed("defg");
      flow->endBody();
    });
    const std::string got = app.readUntil(f.withLength ? "abcdefg" : "0\r\n\r\n");
    const auto headEnd = got.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << got;
    EXPECT_THAT(got.substr(0, headEnd + 2), testing::HasSubstr(f.headHas));
    std::string body = got.substr(headEnd + 4);
    if (!f.withLength) {
      // De-chunked: libcurl may cut the chunks elsewhere than the pieces.
      std::string plain;
      for (std::size_t at = 0; at < body.size();) {
        const std::size_t n = std::stoul(body.substr(at), nullptr, 16);
        at = body.find("\r\n", at) + 2;
        plain += body.substr(at, n);
        at += n + 2;
        if (n == 0) break;
      }
      body = plain;
    }
    EXPECT_EQ(body, "abcdefg");
    app.write(answerHead("Content-Length: 2\r\n") + "ok");
    ASSERT_TRUE(sink->waitFor([](auto& s) { return s.over() && s.taken() == 7; }))
        << "taken " << sink->taken();
    EXPECT_TRUE(sink->ended()) << sink->failure().value_or("");
    EXPECT_EQ(sink->body(), "ok");
  }
}

// bodyTaken follows what the app's socket took: while the app does not read, it stays short
// of what was fed; once the app reads, all of it comes.
TEST_P(streamExchange, BodyTakenWaitsForTheApp) {
  constexpr std::size_t piece = 1 << 20, pieces = 48;
  rawApp app;
  auto sink = std::make_shared<recordingSink>();
  auto req = request("PUT", url(app));
  req.streamedBody = true;
  req.header.push_back({"Content-Length", {std::to_string(piece * pieces)}});
  auto flow = start(std::move(req), sink);
  ASSERT_TRUE(app.accept());
  const std::size_t head = app.readUntil("\r\n\r\n").find("\r\n\r\n") + 4;
  onLoop([flow] {
    for (std::size_t i = 0; i < pieces; ++i) flow->feed(std::string(piece, 'u'));
    flow->endBody();
  });
  ASSERT_TRUE(sink->waitFor([](auto& s) { return s.taken() > 0; }));
  std::this_thread::sleep_for(200ms);  // the app reads nothing meanwhile, on purpose
  EXPECT_TRUE(sink->waitFor([](auto& s) { return s.taken() < piece * pieces; }))
      << "all taken while the app read nothing";
  EXPECT_EQ(app.readUpTo(head + piece * pieces), head + piece * pieces);
  app.write(answerHead("Content-Length: 0\r\n"));
  ASSERT_TRUE(sink->waitFor([](auto& s) { return s.over() && s.taken() == piece * pieces; }))
      << "taken " << sink->taken();
  EXPECT_TRUE(sink->ended()) << sink->failure().value_or("");
}

// After a 101 the connection is a pipe: the bytes right after the head first, then each way
// as written, and each side's end on its own.
TEST_P(streamExchange, AnUpgradeIsATwoWayPipe) {
  rawApp app;
  auto sink = std::make_shared<recordingSink>();
  auto req = request("GET", url(app));
  req.header.push_back({"Connection", {"Upgrade"}});
  req.header.push_back({"Upgrade", {"test"}});
  req.streamedBody = true;
  auto flow = start(std::move(req), sink);
  ASSERT_TRUE(app.accept());
  const std::string head = app.readUntil("\r\n\r\n");
  EXPECT_THAT(head, testing::HasSubstr("Upgrade: test\r\n"));
  EXPECT_THAT(head, testing::HasSubstr("Connection: Upgrade\r\n"));
  onLoop([flow] { flow->feed("early "); });  // waits for the 101
  app.write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: test\r\nConnection: Upgrade\r\n\r\nhi");
  if (viaCurl()) {
    ASSERT_TRUE(sink->waitFor([](auto& s) { return s.over(); }));
    EXPECT_THAT(sink->failure().value_or("ended"),
                testing::HasSubstr("only over plain HTTP to the app itself"));
    return;
  }
  ASSERT_TRUE(sink->waitFor([](auto& s) { return s.body() == "hi"; })) << sink->body();
  EXPECT_EQ(sink->status(), 101);
  onLoop([flow] { flow->feed("ping"); });
  EXPECT_THAT(app.readUntil("ping"), testing::EndsWith("\r\n\r\nearly ping"));
  app.write(" there");
  ASSERT_TRUE(sink->waitFor([](auto& s) { return s.body() == "hi there"; })) << sink->body();
  app.shutdownWrite();
  ASSERT_TRUE(sink->waitFor([](auto& s) { return s.over(); }));
  EXPECT_TRUE(sink->ended()) << sink->failure().value_or("");
  onLoop([flow] { flow->feed(" still"); });
  EXPECT_THAT(app.readUntil("still"), testing::EndsWith("ping still"))
      << "our sending side stays open after the app's end";
  onLoop([flow] { flow->endBody(); });
  EXPECT_TRUE(app.sawClose(1s));
  EXPECT_FALSE(sink->misordered());
}

// A cancel closes the app's connection at once, and the sink hears nothing more.
TEST_P(streamExchange, ACancelClosesTheAppsConnection) {
  rawApp app;
  auto sink = std::make_shared<recordingSink>();
  auto flow = start(request("GET", url(app)), sink);
  ASSERT_TRUE(app.accept());
  app.readUntil("\r\n\r\n");
  app.write(answerHead("Content-Length: 100\r\n") + "part");
  ASSERT_TRUE(sink->waitFor([](auto& s) { return s.body() == "part"; }));
  onLoop([flow] { flow->cancel(); });
  EXPECT_TRUE(app.sawClose(1s));
  app.write("more");
  std::promise<void> turn;  // a turn of the loop after the cancel
  onLoop([&] { turn.set_value(); });
  turn.get_future().wait();
  EXPECT_FALSE(sink->overNow());
  EXPECT_EQ(sink->bodySize(), 4u);
}

// An answer whose connection closes before its length or last chunk fails after its head.
TEST_P(streamExchange, ACutAnswerFailsAfterItsHead) {
  struct cut {
    std::string framing, sent, says;
  };
  for (const auto& c : {cut{"Content-Length: 100\r\n", "0123456789",
                            "connection closed after 10 of 100 body bytes"},
                        cut{"Transfer-Encoding: chunked\r\n", "a\r\n0123456789\r\n",
                            "connection closed after 10 body bytes"}}) {
    SCOPED_TRACE(c.framing);
    rawApp app;
    auto sink = std::make_shared<recordingSink>();
    start(request("GET", url(app)), sink);
    ASSERT_TRUE(app.accept());
    app.readUntil("\r\n\r\n");
    app.write(answerHead(c.framing) + c.sent);
    app.closeConnection();
    ASSERT_TRUE(sink->waitFor([](auto& s) { return s.over(); }));
    EXPECT_TRUE(sink->headCame());
    EXPECT_EQ(sink->body(), "0123456789");
    EXPECT_THAT(sink->failure().value_or("ended"), testing::HasSubstr(c.says));
    EXPECT_FALSE(sink->misordered());
  }
}

// Passed on as it came: a redirect not followed, no Accept-Encoding asked, nothing decoded,
// the fields with Transfer-Encoding among them.
TEST_P(streamExchange, TransparentPassesTheAnswerOnAsItCame) {
  rawApp app;
  auto sink = std::make_shared<recordingSink>();
  start(request("GET", url(app)), sink);
  ASSERT_TRUE(app.accept());
  EXPECT_THAT(app.readUntil("\r\n\r\n"), testing::Not(testing::HasSubstr("Accept-Encoding")));
  app.write(
      "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Encoding: gzip\r\n"
      "Transfer-Encoding: chunked\r\n\r\n3\r\nxyz\r\n0\r\n\r\n");
  ASSERT_TRUE(sink->waitFor([](auto& s) { return s.over(); }));
  EXPECT_TRUE(sink->ended()) << sink->failure().value_or("");
  EXPECT_EQ(sink->status(), 302);
  EXPECT_EQ(sink->field("Location").value_or(""), "/elsewhere");
  EXPECT_EQ(sink->field("Content-Encoding").value_or(""), "gzip");
  EXPECT_EQ(sink->field("Transfer-Encoding").value_or(""), "chunked");
  EXPECT_EQ(sink->body(), "xyz");
}

// The time limit covers the wait for the head; a body may take longer.
TEST_P(streamExchange, TheTimeLimitEndsAtTheHead) {
  loopThread quick(300ms);
  for (bool headInTime : {false, true}) {
    SCOPED_TRACE(headInTime ? "head in time" : "no head");
    rawApp app;
    auto sink = std::make_shared<recordingSink>();
    std::promise<void> started;
    quick.onLoop([&] {
      sink->flow = quick.client().start(request("GET", url(app)), sink);
      started.set_value();
    });
    started.get_future().wait();
    ASSERT_TRUE(app.accept());
    app.readUntil("\r\n\r\n");
    if (!headInTime) {
      ASSERT_TRUE(sink->waitFor([](auto& s) { return s.over(); }));
      EXPECT_THAT(sink->failure().value_or("ended"),
                  testing::HasSubstr("Client.Timeout exceeded while awaiting headers"));
      continue;
    }
    app.write(answerHead("Content-Length: 4\r\n") + "ab");
    ASSERT_TRUE(sink->waitFor([](auto& s) { return s.body() == "ab"; }));
    std::this_thread::sleep_for(600ms);  // past the limit, on purpose
    app.write("cd");
    ASSERT_TRUE(sink->waitFor([](auto& s) { return s.over(); }));
    EXPECT_TRUE(sink->ended()) << sink->failure().value_or("");
    EXPECT_EQ(sink->body(), "abcd");
  }
}

INSTANTIATE_TEST_SUITE_P(transports, streamExchange, testing::ValuesIn(hosts()),
                         [](const auto& info) {
                           return info.param == "127.0.0.1" ? std::string("ours")
                                                            : std::string("libcurl");
                         });

}  // namespace
