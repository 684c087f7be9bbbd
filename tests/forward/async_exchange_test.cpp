// The client's asynchronous exchanges: the same outcomes as the synchronous path, run
// together on the exchange thread, and a clean end when the client goes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "peers/local_app.h"
#include "support/ports.h"

namespace {

using namespace std::chrono_literals;

// Collects the outcomes of asynchronous exchanges and waits for them, bounded.
class outcomes {
 public:
  std::function<void(Result<net::httpAnswer>)> sink() {
    return [this](Result<net::httpAnswer> r) {
      std::lock_guard lock(mu_);
      got_.push_back(std::move(r));
      changed_.notify_all();
    };
  }
  std::vector<Result<net::httpAnswer>> await(std::size_t n) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, 60s, [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Result<net::httpAnswer>> got_;
};

net::httpRequest get(const std::string& url) {
  return *net::newRequest("GET", url, "");
}

// The outcome as text; curl's "after N ms" in a failure is left out, it varies between runs.
std::string shown(const Result<net::httpAnswer>& r) {
  if (!r) {
    std::string text = r.error().text;
    auto at = text.find(" after ");
    auto end = text.find(" ms", at);
    if (at != std::string::npos && end != std::string::npos) text.erase(at, end + 3 - at);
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

}  // namespace

TEST(asyncExchange, GivesWhatThePerformGives) {
  peers::localApp app;
  app.route("/a", peers::localApp::redirect(302, "/b"));
  app.route("/b", peers::localApp::text(201, "at b"));
  app.route("/loop", peers::localApp::redirect(302, "/loop"));
  app.route("/gz", peers::localApp::gzipped("inflated"));
  app.route("/cut", peers::localApp::stalledBody(1000, 10));
  net::httpClient client(800ms);
  const std::string base = app.url();
  const std::string nobody =
      "http://127.0.0.1:" + std::to_string(testing_support::unusedLoopbackPort());
  const std::string rows[] = {base + "/plain", base + "/a",  base + "/loop",     base + "/gz",
                              base + "/cut",   nobody + "/", "ftp://127.0.0.1/x"};
  for (const auto& url : rows) {
    SCOPED_TRACE(url);
    auto expected = client.perform(get(url));
    outcomes got;
    client.performAsync(get(url), got.sink());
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
  net::httpClient client(30s);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    *waiting = 0;
    outcomes got;
    for (std::size_t i = 0; i < n; ++i) client.performAsync(get(app.url() + "/meet"), got.sink());
    auto all = got.await(n);
    ASSERT_EQ(all.size(), n);
    for (const auto& r : all) EXPECT_EQ(shown(r), "200 together");
  }
  EXPECT_EQ(app.connections(), n) << "the second round reuses the first round's connections";
}

// Far more exchanges at once than the client keeps connections for: those past the crowd's
// edge run on connections of their own, on a second thread, and the client still keeps its
// kept-alive connections for what comes after.
TEST(asyncExchange, ACrowdIsAnsweredAndKeepAliveSurvivesIt) {
  constexpr std::size_t crowd = 160;  // past twice the 64 kept connections
  peers::localApp app;
  routeMeeting(app, crowd);
  net::httpClient client(60s);
  outcomes got;
  for (std::size_t i = 0; i < crowd; ++i) {
    client.performAsync(get(app.url() + "/meet"), got.sink());
  }
  auto all = got.await(crowd);
  ASSERT_EQ(all.size(), crowd);
  for (const auto& r : all) EXPECT_EQ(shown(r), "200 together");
  ASSERT_EQ(app.connections(), crowd);

  auto after = oneByOne(client, app.url() + "/x", 8);
  ASSERT_EQ(after.size(), 8u);
  for (const auto& r : after) EXPECT_EQ(shown(r), "200 ok");
  EXPECT_EQ(app.connections(), crowd) << "later exchanges reuse a connection kept from the crowd";
}

// Exchanges that fail before they start count no longer: they leave no crowd behind them.
TEST(asyncExchange, ExchangesThatCannotStartLeaveNoCrowd) {
  peers::localApp app;
  net::httpClient client(30s);
  outcomes refused;
  for (int i = 0; i < 200; ++i) {
    auto req = get(app.url() + "/x");
    req.header = {{"X-Bad", {"a\nb"}}};
    client.performAsync(std::move(req), refused.sink());
  }
  ASSERT_EQ(refused.await(200).size(), 200u);
  EXPECT_THAT(shown(refused.await(200)[0]), testing::HasSubstr("invalid header field value"));
  ASSERT_EQ(oneByOne(client, app.url() + "/x", 2).size(), 2u);
  EXPECT_EQ(app.connections(), 1u) << "the second exchange reuses the first one's connection";
}

TEST(asyncExchange, ExchangesInFlightFailOnceWhenTheClientGoes) {
  peers::localApp app;
  app.route("/never", [](peers::exchange& ex) { ex.stall(30s); });
  outcomes got;
  {
    net::httpClient client(60s);
    for (int i = 0; i < 3; ++i) client.performAsync(get(app.url() + "/never"), got.sink());
    for (int i = 0; i < 200 && app.requests().size() < 3; ++i) std::this_thread::sleep_for(10ms);
  }
  auto all = got.await(3);
  ASSERT_EQ(all.size(), 3u);
  for (const auto& r : all) {
    EXPECT_EQ(shown(r), "failure: Get \"" + app.url() +
                            "/never\": the HTTP client was closed before the answer came");
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(got.await(3).size(), 3u) << "each done is called once";
}

TEST(asyncExchange, TheLastReferenceMayGoInsideDone) {
  peers::localApp app;
  std::mutex mu;
  std::condition_variable cv;
  bool called = false;
  auto client = std::make_shared<net::httpClient>(10s);
  auto& c = *client;
  // The client now lives only in done: it is destroyed on its own exchange thread.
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
