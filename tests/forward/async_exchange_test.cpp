// The client's exchanges on its loop: the same outcomes as libcurl's own blocking perform,
// started on the loop's thread or handed over from another, run together, and a clean end
// when the client or the loop goes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "forward/loop_thread.h"
#include "net/http/http_client.h"
#include "peers/local_app.h"
#include "support/curl_reference.h"
#include "support/own_loop.h"
#include "support/ports.h"

namespace {

using namespace std::chrono_literals;

net::httpRequest get(const std::string& url) {
  return *net::newRequest("GET", url, "");
}

// The outcome as text; the N of curl's "after N ms" or "after N milliseconds" in a failure
// is left out, it varies between runs.
std::string shown(const Result<net::httpAnswer>& r) {
  if (!r) {
    std::string text = r.error().text;
    if (auto at = text.find(" after "); at != std::string::npos) {
      auto digits = at + 7;
      auto end = text.find_first_not_of("0123456789", digits);
      text.erase(digits, (end == std::string::npos ? text.size() : end) - digits);
    }
    return "failure: " + text;
  }
  return std::to_string(r->status) + " " + r->body;
}

// Routes /meet so that each answer waits (bounded) until n requests are in: only exchanges
// that run together get "together". Returns the count of arrivals, to be reset between rounds.
std::shared_ptr<std::atomic<std::size_t>> routeMeeting(peers::localApp& app, std::size_t n) {
  auto waiting = std::make_shared<std::atomic<std::size_t>>(0);
  app.route("/meet", [waiting, n](peers::exchange& ex) {
    waiting->fetch_add(1);
    for (int i = 0; i < 1000 && waiting->load() < n; ++i) std::this_thread::sleep_for(10ms);
    ex.reply(200, {}, waiting->load() >= n ? "together" : "alone");
  });
  return waiting;
}

// n exchanges of url, each started once the one before has its outcome.
std::vector<Result<net::httpAnswer>> oneByOne(net::httpClient& client, const std::string& url,
                                              std::size_t n) {
  outcomes got;
  for (std::size_t i = 0; i < n; ++i) {
    client.performAsync(get(url), got.sink());
    if (got.await(i + 1).size() != i + 1) break;
  }
  return got.await(n);
}

// Routes whose outcomes cover every way an exchange ends (answers, redirects and one that never
// ends, gzip, a cut body, connections the app closes, a refused connection, a scheme it does
// not speak, the time limit once other exchanges have come and gone), and their URLs.
std::vector<std::string> routeEveryEnding(peers::localApp& app) {
  app.route("/a", peers::localApp::redirect(302, "/b"));
  app.route("/b", peers::localApp::text(201, "at b"));
  app.route("/loop", peers::localApp::redirect(302, "/loop"));
  app.route("/gz", peers::localApp::gzipped("inflated"));
  app.route("/cut", peers::localApp::stalledBody(1000, 10));
  app.route("/closing", [](peers::exchange& ex) {
    ex.reply(200, {}, "closed");
    ex.close();
  });
  app.route("/stall", [](peers::exchange& ex) { ex.stall(3s); });
  const std::string base = app.url();
  const std::string nobody =
      "http://127.0.0.1:" + std::to_string(testing_support::unusedLoopbackPort());
  return {base + "/plain",     base + "/a",       base + "/loop",    base + "/gz",
          base + "/cut",       base + "/closing", base + "/closing", nobody + "/",
          "ftp://127.0.0.1/x", base + "/stall"};
}

// A name other than localhost that the system's hosts file gives 127.0.0.1, or "".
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

}  // namespace

TEST(asyncExchange, GivesWhatThePerformGives) {
  peers::localApp app;
  auto urls = routeEveryEnding(app);
  auto client = testing_support::clientOnOwnLoop(800ms);
  testing_support::curlReference reference(800ms);
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    auto expected = reference.perform(get(url));
    outcomes got;
    client->performAsync(get(url), got.sink());
    auto all = got.await(1);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(shown(all[0]), shown(expected));
    if (expected && all[0]) {
      EXPECT_EQ(all[0]->header, expected->header);
    }
  }
}

TEST(asyncExchange, RunTogetherAndKeepTheirConnections) {
  constexpr std::size_t n = 16;
  peers::localApp app;
  auto waiting = routeMeeting(app, n);
  auto client = testing_support::clientOnOwnLoop(30s);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    *waiting = 0;
    outcomes got;
    for (std::size_t i = 0; i < n; ++i) client->performAsync(get(app.url() + "/meet"), got.sink());
    auto all = got.await(n);
    ASSERT_EQ(all.size(), n);
    for (const auto& r : all) EXPECT_EQ(shown(r), "200 together");
  }
  EXPECT_EQ(app.connections(), n) << "the second round reuses the first round's connections";
}

// Far more exchanges at once than the client keeps connections for: those past the crowd's
// edge run on connections of their own, half of them on a second loop, and the client still keeps
// its kept-alive connections for what comes after.
TEST(asyncExchange, ACrowdIsAnsweredAndKeepAliveSurvivesIt) {
  constexpr std::size_t crowd = 160;  // past twice the 64 kept connections
  peers::localApp app;
  routeMeeting(app, crowd);
  auto client = testing_support::clientOnOwnLoop(60s);
  outcomes got;
  for (std::size_t i = 0; i < crowd; ++i) {
    client->performAsync(get(app.url() + "/meet"), got.sink());
  }
  auto all = got.await(crowd);
  ASSERT_EQ(all.size(), crowd);
  for (const auto& r : all) EXPECT_EQ(shown(r), "200 together");
  ASSERT_EQ(app.connections(), crowd);

  auto after = oneByOne(*client, app.url() + "/x", 8);
  ASSERT_EQ(after.size(), 8u);
  for (const auto& r : after) EXPECT_EQ(shown(r), "200 ok");
  EXPECT_EQ(app.connections(), crowd) << "later exchanges reuse a connection kept from the crowd";
}

// Exchanges that fail before they start count no longer: they leave no crowd behind them.
TEST(asyncExchange, ExchangesThatCannotStartLeaveNoCrowd) {
  peers::localApp app;
  auto client = testing_support::clientOnOwnLoop(30s);
  outcomes refused;
  for (int i = 0; i < 200; ++i) {
    auto req = get(app.url() + "/x");
    req.header = {{"X-Bad", {"a\nb"}}};
    client->performAsync(std::move(req), refused.sink());
  }
  ASSERT_EQ(refused.await(200).size(), 200u);
  EXPECT_THAT(shown(refused.await(200)[0]), testing::HasSubstr("invalid header field value"));
  ASSERT_EQ(oneByOne(*client, app.url() + "/x", 2).size(), 2u);
  EXPECT_EQ(app.connections(), 1u) << "the second exchange reuses the first one's connection";
}

// On connections of the client's own and, for a name to look up, on libcurl's.
TEST(asyncExchange, ExchangesInFlightFailOnceWhenTheClientGoes) {
  peers::localApp app;
  app.route("/never", [](peers::exchange& ex) { ex.stall(30s); });
  std::vector<std::string> bases{app.url()};
  if (std::string name = loopbackName(); !name.empty()) {
    bases.push_back("http://" + name + ":" + app.url().substr(app.url().rfind(':') + 1));
  }
  for (const auto& base : bases) {
    SCOPED_TRACE(base);
    const std::size_t before = app.requests().size();
    outcomes got;
    {
      auto client = testing_support::clientOnOwnLoop(60s);
      for (int i = 0; i < 3; ++i) client->performAsync(get(base + "/never"), got.sink());
      for (int i = 0; i < 200 && app.requests().size() < before + 3; ++i) {
        std::this_thread::sleep_for(10ms);
      }
    }
    auto all = got.await(3);
    ASSERT_EQ(all.size(), 3u);
    for (const auto& r : all) {
      EXPECT_EQ(shown(r), "failure: Get \"" + base +
                              "/never\": the HTTP client was closed before the answer came");
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(got.await(3).size(), 3u) << "each done is called once";
  }
}

TEST(asyncExchange, TheLastReferenceMayGoInsideDone) {
  peers::localApp app;
  std::mutex mu;
  std::condition_variable cv;
  bool called = false;
  auto client = testing_support::clientOnOwnLoop(10s);
  auto& c = *client;
  // The client now lives only in done: it is destroyed on its own loop's thread.
  c.performAsync(get(app.url() + "/x"),
                 [&, keep = std::move(client)](Result<net::httpAnswer> r) mutable {
                   EXPECT_EQ(shown(r), "200 ok");
                   keep.reset();
                   std::lock_guard lock(mu);
                   called = true;
                   cv.notify_all();
                 });
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return called; }));
}

// On the loop: the outcomes of libcurl's own perform, whether started on the
// loop's thread or handed over from another; connections that the app closes, whose socket
// numbers come back for new ones; and a loop that can stop with connections still kept.
TEST(loopExchange, GivesWhatThePerformGivesAndLetsTheLoopStop) {
  peers::localApp app;
  auto urls = routeEveryEnding(app);
  testing_support::curlReference reference(800ms);  // its own cache of names
  loopThread loop(800ms);
  const std::string base = app.url();
  // A name is looked up on a socket of libcurl's own, which it closes itself (localhost it
  // answers without a lookup).
  if (std::string name = loopbackName(); !name.empty()) {
    urls.push_back("http://" + name + ":" + base.substr(base.rfind(':') + 1) + "/plain");
  }
  for (bool fromLoop : {true, false}) {
    for (const auto& url : urls) {
      SCOPED_TRACE(url + (fromLoop ? " from the loop" : " handed over"));
      auto expected = reference.perform(get(url));
      outcomes got;
      auto start = [&] { loop.client().performAsync(get(url), got.sink()); };
      if (fromLoop) {
        loop.onLoop(start);
      } else {
        start();
      }
      auto all = got.await(1);
      ASSERT_EQ(all.size(), 1u);
      EXPECT_EQ(shown(all[0]), shown(expected));
    }
  }
  EXPECT_EQ(loop.client().loopLoad(), 0u);

  // Kept-alive connections hold no wait of the loop's: it stops. An exchange started after
  // that fails at once, on the calling thread.
  ASSERT_TRUE(loop.stop());
  outcomes late;
  loop.client().performAsync(get(base + "/plain"), late.sink());
  auto all = late.await(1);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(shown(all[0]), "failure: Get \"" + base +
                               "/plain\": the HTTP client was closed before the answer came");
}

TEST(loopExchange, RunTogetherOnOneThreadAndKeepTheirConnections) {
  constexpr std::size_t n = 16;
  peers::localApp app;
  auto waiting = routeMeeting(app, n);
  loopThread loop(30s);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    *waiting = 0;
    outcomes got;
    loop.onLoop([&] {
      for (std::size_t i = 0; i < n; ++i) {
        loop.client().performAsync(get(app.url() + "/meet"), got.sink());
      }
    });
    auto all = got.await(n);
    ASSERT_EQ(all.size(), n);
    for (const auto& r : all) EXPECT_EQ(shown(r), "200 together");
  }
  EXPECT_EQ(app.connections(), n) << "the second round reuses the first round's connections";
}

// A listener whose accept queue is full drops the next handshake: the connect is still going
// when the request is first sent, and the request goes out once the handshake is done (the
// kernel tries it again after a second).
TEST(loopExchange, AConnectStillGoingIsWaitedFor) {
  auto closeFd = [](int* fd) {
    if (*fd >= 0) ::close(*fd);
    delete fd;
  };
  using fdHolder = std::unique_ptr<int, decltype(closeFd)>;
  auto hold = [&](int fd) { return fdHolder(new int(fd), closeFd); };

  fdHolder listener = hold(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_GE(*listener, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  ASSERT_EQ(::bind(*listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(*listener, 0), 0);
  ASSERT_EQ(::getsockname(*listener, reinterpret_cast<sockaddr*>(&at), &size), 0);
  timeval limit{10, 0};  // every accept and read below is bounded
  ASSERT_EQ(::setsockopt(*listener, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  // The queue's one place taken.
  fdHolder filler = hold(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_EQ(::connect(*filler, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);

  outcomes got;  // outlives the client and the loop, which may still end the exchange
  loopThread loop(30s);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(at.sin_port)) + "/late";
  loop.onLoop([&] { loop.client().performAsync(get(url), got.sink()); });

  std::this_thread::sleep_for(200ms);  // the client's handshake is dropped meanwhile
  fdHolder first = hold(::accept(*listener, nullptr, nullptr));
  ASSERT_GE(*first, 0);
  fdHolder app = hold(::accept(*listener, nullptr, nullptr));
  ASSERT_GE(*app, 0) << "the client's connection never came";
  ASSERT_EQ(::setsockopt(*app, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  std::string head;
  char chunk[4096];
  for (int i = 0; i < 100 && head.find("\r\n\r\n") == std::string::npos; ++i) {
    ssize_t n = ::recv(*app, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    head.append(chunk, static_cast<std::size_t>(n));
  }
  EXPECT_TRUE(head.starts_with("GET /late HTTP/1.1\r\n")) << head;
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlate";
  ASSERT_EQ(::send(*app, answer.data(), answer.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(answer.size()));
  auto all = got.await(1);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(shown(all[0]), "200 late");
}
