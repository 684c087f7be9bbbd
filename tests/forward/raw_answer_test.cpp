// Answers the app writes byte for byte: the exchange on an event loop reads them as the
// synchronous one does (the same status, header map and body), keeps and reuses connections
// alike, sends the app the same requests, and fails alike on answers that cannot be read.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "forward/loop_thread.h"
#include "net/http/http_client.h"
#include "peers/local_app.h"
#include "support/curl_reference.h"

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds limit = 5s;

// The synchronous exchange and the exchange on an event loop's thread, each with a client
// (and so kept connections) of its own.
class bothWays {
 public:
  Result<net::httpAnswer> run(bool onLoop, net::httpRequest req) {
    if (!onLoop) return perform_.perform(req);
    auto got = std::make_shared<outcomes>();
    loop_.onLoop([this, got, req = std::move(req)]() mutable {
      auto done = [got](Result<net::httpAnswer> r) { got->sink()(std::move(r)); };
      loop_.client().performAsync(std::move(req), std::move(done));
    });
    auto all = got->await(1);
    if (all.empty()) return fail("no outcome from the loop");
    return std::move(all.front());
  }

 private:
  testing_support::curlReference perform_{limit};
  loopThread loop_{limit};
};

const char* wayName(bool onLoop) {
  return onLoop ? "on the loop" : "perform";
}

net::httpRequest request(const std::string& method, const std::string& url, std::string body = "") {
  return *net::newRequest(method, url, std::move(body));
}

// A route that writes bytes as they are and, when asked, closes the connection after them.
peers::handler writes(std::string bytes, bool thenClose) {
  return [bytes = std::move(bytes), thenClose](peers::exchange& ex) {
    ex.writeRaw(bytes);
    if (thenClose) ex.close();
  };
}

std::string shown(const Result<net::httpAnswer>& r) {
  return r ? "status " + std::to_string(r->status) : "failure: " + r.error().text;
}

// "" when a and b are equal, otherwise where they part (bodies of a MiB are not printed).
std::string difference(const std::string& a, const std::string& b) {
  if (a == b) return "";
  std::size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  return std::to_string(a.size()) + " and " + std::to_string(b.size()) +
         " bytes, first different at " + std::to_string(at);
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

std::string chunked(const std::string& body, std::size_t piece) {
  std::string s = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += piece) {
    std::string part = body.substr(at, piece);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    s += size + part + "\r\n";
  }
  return s + "0\r\n\r\n";
}

std::string withLength(const std::string& head, const std::string& body) {
  return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct wellFormed {
  const char* name;
  std::string method;
  std::string bytes;
  bool thenClose;
  int status;
  std::string body;
};

std::vector<wellFormed> wellFormedAnswers() {
  const std::string big = pattern(std::size_t{1} << 20);
  const std::string gz = peers::gzipCompress("inflated on the way");
  return {
      {"length", "GET",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello", false, 200,
       "hello"},
      {"chunked, an extension and trailers", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
       "3;a=b\r\nabc\r\n4\r\ndefg\r\nA\r\n0123456789\r\n0\r\nX-Sum: 17\r\nX-More: 1\r\n\r\n",
       false, 200, "abcdefg0123456789"},
      {"until close, HTTP/1.1", "GET",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nto the end", true, 200, "to the end"},
      {"until close, HTTP/1.0", "GET", "HTTP/1.0 200 OK\r\n\r\nold style", true, 200, "old style"},
      {"Connection: close", "GET",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n\r\nbye", true, 200, "bye"},
      {"HTTP/1.0 kept alive", "GET",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 4\r\n\r\nkept", false, 200,
       "kept"},
      {"100 Continue first", "GET",
       "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
       "HTTP/1.1 201 Created\r\nContent-Length: 4\r\n\r\nmade",
       false, 201, "made"},
      {"bare LF", "GET", "HTTP/1.1 200 OK\nContent-Length: 2\nX-Lf: yes\n\nlf", false, 200, "lf"},
      {"no reason", "GET", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", false, 200, "ok"},
      {"HEAD with a length", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", false, 200,
       ""},
      {"204 with a length", "GET", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", false,
       204, ""},
      {"304 with a length", "GET",
       "HTTP/1.1 304 Not Modified\r\nETag: \"e1\"\r\nContent-Length: 5\r\n\r\n", false, 304, ""},
      {"302 with a body", "GET",
       "HTTP/1.1 302 Found\r\nLocation: /landing\r\nContent-Length: 11\r\n\r\nmoved there", false,
       200, "landed"},
      {"length and chunked: chunked wins", "GET",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nfirst\r\n0\r\n\r\n",
       false, 200, "first"},
      {"gzip", "GET", withLength("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n", gz), false, 200,
       "inflated on the way"},
      {"names in odd case, repeated lines", "GET",
       "HTTP/1.1 200 OK\r\ncontent-TYPE: text/plain\r\nX-REPEAT: a\r\nx-repeat: b\r\n"
       "Set-Cookie: c=1\r\nSet-Cookie: d=2\r\ncontent-length: 3\r\n\r\nodd",
       false, 200, "odd"},
      {"empty with length 0", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, 200,
       ""},
      {"1 MiB with a length", "GET", withLength("HTTP/1.1 200 OK\r\n", big), false, 200, big},
      {"1 MiB chunked", "GET", chunked(big, 40000), false, 200, big},
  };
}

}  // namespace

// The rows run one after the other on the connections kept from the rows before: an answer
// whose end is misread shows in the row after it.
TEST(rawAnswer, WellFormedAnswersGiveTheSameOutcome) {
  peers::localApp app;
  app.route("/landing", peers::localApp::text(200, "landed"));
  auto rows = wellFormedAnswers();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    app.route("/row" + std::to_string(i), writes(rows[i].bytes, rows[i].thenClose));
  }
  bothWays ways;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    SCOPED_TRACE(row.name);
    const std::string url = app.url() + "/row" + std::to_string(i);
    auto sync = ways.run(false, request(row.method, url));
    auto loop = ways.run(true, request(row.method, url));
    if (!sync || !loop) {
      ADD_FAILURE() << "perform: " << shown(sync) << "; on the loop: " << shown(loop);
      continue;
    }
    EXPECT_EQ(sync->status, row.status);
    EXPECT_EQ(difference(sync->body, row.body), "");
    EXPECT_EQ(loop->status, sync->status);
    EXPECT_EQ(loop->header, sync->header);
    EXPECT_EQ(difference(loop->body, sync->body), "");
  }
}

// Whether the connection of one answer carries the next request, for answers written as they
// are by an app that keeps its side open unless the row says otherwise.
TEST(rawAnswer, KeepsAndReusesConnectionsAlike) {
  struct keepRow {
    const char* name;
    std::string bytes;
    bool appCloses;
    bool reused;
  };
  const std::vector<keepRow> rows = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nsame", false, true},
      {"chunked with trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nsame\r\n0\r\nX-T: 1\r\n\r\n",
       false, true},
      {"HTTP/1.0 kept alive",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 4\r\n\r\nsame", false, true},
      {"Connection: close, the app keeps its side",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 4\r\n\r\nsame", false, false},
      {"HTTP/1.0, the app keeps its side", "HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nsame",
       false, false},
      {"closed by the app after the answer", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nsame",
       true, false},
  };
  peers::localApp app;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    app.route("/keep" + std::to_string(i), writes(rows[i].bytes, rows[i].appCloses));
  }
  // The first time, the app reads the request on the kept connection and closes it unanswered.
  auto calls = std::make_shared<std::atomic<int>>(0);
  app.route("/dropOnce", [calls](peers::exchange& ex) {
    int n = ++*calls;
    if (n == 2) {
      ex.close();
      return;
    }
    ex.reply(200, {}, n == 1 ? "first" : "again");
  });

  bothWays ways;
  for (bool onLoop : {false, true}) {
    SCOPED_TRACE(wayName(onLoop));
    for (std::size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(rows[i].name);
      app.clear();
      const std::string url = app.url() + "/keep" + std::to_string(i);
      for (int n = 0; n < 2; ++n) {
        auto r = ways.run(onLoop, request("GET", url));
        EXPECT_EQ(r ? r->body : shown(r), "same");
      }
      auto seen = app.requests();
      if (seen.size() == 2) {
        EXPECT_EQ(seen[0].connection == seen[1].connection, rows[i].reused);
      } else {
        ADD_FAILURE() << seen.size() << " requests reached the app";
      }
    }

    SCOPED_TRACE("dropped unanswered once");
    app.clear();
    *calls = 0;
    auto first = ways.run(onLoop, request("GET", app.url() + "/dropOnce"));
    EXPECT_EQ(first ? first->body : shown(first), "first");
    auto again = ways.run(onLoop, request("GET", app.url() + "/dropOnce"));
    EXPECT_EQ(again ? again->body : shown(again), "again") << "sent once more, on a new connection";
    auto seen = app.requests();
    if (seen.size() == 3) {
      EXPECT_EQ(seen[1].connection, seen[0].connection);
      EXPECT_NE(seen[2].connection, seen[1].connection);
    } else {
      ADD_FAILURE() << seen.size() << " requests reached the app";
    }
  }

  // The app listens on 127.0.0.1 only, and localhost may stand for ::1 first: new clients
  // find the app, and keep the connection they found.
  bothWays fresh;
  for (bool onLoop : {false, true}) {
    SCOPED_TRACE(wayName(onLoop));
    app.clear();
    const std::string named = "http://localhost:" + std::to_string(app.port()) + "/keep0";
    for (int n = 0; n < 2; ++n) {
      auto r = fresh.run(onLoop, request("GET", named));
      EXPECT_EQ(r ? r->body : shown(r), "same");
    }
    auto seen = app.requests();
    if (seen.size() == 2) {
      EXPECT_EQ(seen[0].connection, seen[1].connection);
    } else {
      ADD_FAILURE() << seen.size() << " requests reached the app";
    }
  }
}

TEST(rawAnswer, SendsTheAppTheSameRequest) {
  struct requestRow {
    const char* name;
    std::string method;
    std::string target;
    std::string body;
    net::headerList header;
  };
  const std::vector<requestRow> rows = {
      {"GET", "GET", "/see?q=1&r=%20x", "", {}},
      {"HEAD", "HEAD", "/see", "", {}},
      {"POST with a body", "POST", "/see", "a=1&b=2", {{"Content-Type", {"text/plain"}}}},
      {"POST without a body", "POST", "/see", "", {}},
      {"PUT", "PUT", "/see/it", "put this", {}},
      {"GET with a body", "GET", "/see", "sent along", {}},
      {"forwarded header lines",
       "GET",
       "/see",
       "",
       {{"X-Empty", {""}},
        {"x-lower-case", {"v"}},
        {"X-Multi", {"one", "two"}},
        {"User-Agent", {"their-agent/2"}},
        {"Accept-Encoding", {"identity"}},
        {"Cookie", {"k=v"}}}},
  };
  peers::localApp app;
  bothWays ways;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    app.clear();
    for (bool onLoop : {false, true}) {
      auto req = request(row.method, app.url() + row.target, row.body);
      req.header = row.header;
      auto r = ways.run(onLoop, std::move(req));
      EXPECT_TRUE(r) << wayName(onLoop) << ": " << shown(r);
    }
    auto seen = app.requests();
    if (seen.size() != 2) {
      ADD_FAILURE() << seen.size() << " requests reached the app";
      continue;
    }
    EXPECT_EQ(seen[0].body, row.body);
    EXPECT_EQ(seen[1].requestLine, seen[0].requestLine);
    EXPECT_EQ(seen[1].headers, seen[0].headers);
    EXPECT_EQ(seen[1].body, seen[0].body);
  }
}

// Each row on new clients, so that the answer comes on a new connection (a kept one would
// be tried again).
// An app that answers after the request head alone and closes without reading the body, as
// one refusing a body too large may: what it answered is the outcome, not the failed send.
TEST(rawAnswer, AnAnswerBeforeTheWholeBodyWasReadCounts) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), size), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size), 0);
  std::thread app([listener] {
    for (int served = 0; served < 2; ++served) {
      pollfd ready{listener, POLLIN, 0};
      if (::poll(&ready, 1, 10000) != 1) return;
      int c = ::accept(listener, nullptr, nullptr);
      std::string head;
      char piece[4096];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        pollfd in{c, POLLIN, 0};
        if (::poll(&in, 1, 10000) != 1) break;
        auto n = ::recv(c, piece, sizeof piece, 0);
        if (n <= 0) break;
        head.append(piece, static_cast<std::size_t>(n));
      }
      const std::string answer =
          "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 3\r\nConnection: close\r\n\r\nbig";
      (void)!::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);  // with the body unread: a reset
    }
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(at.sin_port)) + "/upload";
  bothWays ways;
  for (bool onLoop : {false, true}) {
    SCOPED_TRACE(wayName(onLoop));
    auto r = ways.run(onLoop, request("POST", url, std::string(std::size_t{8} << 20, 'u')));
    // libcurl's own perform, the reference here, loses the race now and then: the reset
    // reaches it while it is still sending, and it reports the send instead of the answer.
    if (!onLoop && !r && r.error().text.find("Send failure") != std::string::npos) continue;
    EXPECT_EQ(shown(r), "status 413");
    EXPECT_EQ(r ? r->body : "", "big");
  }
  app.join();
  ::close(listener);
}

TEST(rawAnswer, AnswersThatCannotBeReadFailOnBothWays) {
  enum class then { wait, close, reset };
  struct malformed {
    const char* name;
    std::string bytes;
    then after;
    std::string says;  // what both failures say of the body read, past the URL
  };
  std::string hugeHead = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; hugeHead.size() <= 310 * 1024; ++i) {
    hugeHead += "X-Pad-" + std::to_string(i) + ": " + std::string(1000, 'p') + "\r\n";
  }
  hugeHead += "Content-Length: 2\r\n\r\nok";
  const std::vector<malformed> rows = {
      {"not HTTP", "garbage\r\n\r\n", then::wait, ""},
      {"version HTTP/1.x", "HTTP/1.x 200 OK\r\nContent-Length: 2\r\n\r\nok", then::wait, ""},
      {"status abc", "HTTP/1.1 abc OK\r\nContent-Length: 2\r\n\r\nok", then::wait, ""},
      {"status 99", "HTTP/1.1 99 X\r\nContent-Length: 2\r\n\r\nok", then::wait, ""},
      {"length abc", "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\nok", then::wait, ""},
      {"chunk size zz",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nok\r\n0\r\n\r\n", then::wait,
       "reading the body failed after 0 body bytes"},
      {"closed after the status line", "HTTP/1.1 200 OK\r\n", then::close, ""},
      {"reset before any byte", "", then::reset, ""},
      {"closed before any byte", "", then::close, ""},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", then::close,
       "connection closed after 3 of 10 body bytes"},
      {"chunked body cut short",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n5\r\nwo", then::close,
       "connection closed after 7 body bytes"},
      {"long body cut short",
       "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" + std::string(300000, 'b'), then::close,
       "connection closed after 300000 of 1048576 body bytes"},
      {"long chunk cut short",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n" + std::string(300000, 'b'),
       then::close, "connection closed after 300000 body bytes"},
      {"head past 300 KiB", hugeHead, then::wait, ""},
  };
  peers::localApp app;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    app.route("/bad" + std::to_string(i), [row = rows[i]](peers::exchange& ex) {
      if (!row.bytes.empty()) ex.writeRaw(row.bytes);
      if (row.after == then::close) ex.close();
      if (row.after == then::reset) ex.reset();
    });
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    SCOPED_TRACE(row.name);
    const std::string url = app.url() + "/bad" + std::to_string(i);
    bothWays ways;
    for (bool onLoop : {false, true}) {
      SCOPED_TRACE(wayName(onLoop));
      auto start = std::chrono::steady_clock::now();
      auto r = ways.run(onLoop, request("GET", url));
      auto took = std::chrono::steady_clock::now() - start;
      if (r) {
        ADD_FAILURE() << "status " << r->status << ", body " << r->body;
        continue;
      }
      EXPECT_THAT(r.error().text, testing::StartsWith("Get \"" + url + "\": "));
      if (!row.says.empty()) {
        EXPECT_THAT(r.error().text, testing::HasSubstr(row.says));
      }
      EXPECT_LT(took, limit - 1s) << "it failed on the time limit, not on what came";
    }
  }
}
