// The WebSocket connection against the test tunnel server and proxies, in process.

#include "net/ws/websocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "peers/proxies.h"
#include "peers/test_certs.h"
#include "peers/tunnel_server.h"
#include "support/own_loop.h"
#include "support/ws_reading.h"

namespace {

using namespace std::chrono_literals;
using testing_support::testTunnelServer;
namespace ws = net::websocket;

// Replaces the environment lookup with a map, so a dial sees just the variables a case names and
// not those of the machine running the test. An absent name reads as an empty string. The lambda
// keeps its own copy of the map, since the options outlive this call.
ws::dialOptions optionsWith(std::map<std::string, std::string> env) {
  ws::dialOptions o;
  o.env = [env](const char* name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  return o;
}

// A write's limit, counted from its turn.
std::chrono::steady_clock::duration in(std::chrono::milliseconds d) {
  return d;
}

TEST(WebSocket, HandshakeSendsExactlyTheUpgradeHeaders) {
  testTunnelServer server;
  auto conn = testing_support::dialOnOwnLoop(server.url() + "/a%20b/connect?token=x+y&subdomain=",
                                             optionsWith({}));
  ASSERT_TRUE(conn) << conn.error().text;
  auto req = server.nextAttempt(5s);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->method, "GET");
  // Path and query go out as written: %20 is not decoded, + stays, and the empty subdomain value
  // keeps its "=".
  EXPECT_EQ(req->target, "/a%20b/connect?token=x+y&subdomain=");
  EXPECT_EQ(req->version, "HTTP/1.1");
  std::set<std::string> names;
  for (const auto& [name, value] : req->headers) names.insert(name);
  // Comparing the whole set catches an added header as well as a missing one.
  EXPECT_EQ(names, (std::set<std::string>{"Host", "User-Agent", "Upgrade", "Connection",
                                          "Sec-WebSocket-Key", "Sec-WebSocket-Version"}));
  EXPECT_EQ(req->header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(req->header("Upgrade"), "websocket");
  EXPECT_EQ(req->header("Connection"), "Upgrade");
  EXPECT_EQ(req->header("Sec-WebSocket-Version"), "13");
  // Five groups of three bytes give 20 characters, and the sixteenth byte gives 4 more with its
  // padding.
  EXPECT_EQ(req->header("Sec-WebSocket-Key")->size(), 24u) << "16 bytes in base64";
  // The comma operator drops the dial's result, but the temporary lives until the end of the full
  // expression, so the connection is still held while nextAttempt waits. This URL has no path,
  // which must be sent as "/", and the second handshake must draw a new key.
  auto req2 =
      (testing_support::dialOnOwnLoop(server.url(), optionsWith({})), server.nextAttempt(5s));
  ASSERT_TRUE(req2);
  EXPECT_EQ(req2->target, "/");
  EXPECT_NE(req2->header("Sec-WebSocket-Key"), req->header("Sec-WebSocket-Key"));
}

TEST(WebSocket, DialFailures) {
  testTunnelServer server;
  // The status does not show in the dial's error: the 401 is expected below as the general
  // "websocket: bad handshake".
  server.refuseWith(401);
  // A port that refuses: bound, never listening.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The port was left at zero, so the kernel chose one at bind; getsockname reads back which.
  // Keeping fd open holds the port, so no other program starts to listen there during the test.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string closedPort = std::to_string(ntohs(a.sin_port));

  // The first three URLs fail on their scheme or on user data before the host, the next two on
  // what the far end answers. The last two fail on the proxy's scheme, and they show which
  // variable counts: HTTP_PROXY for ws, HTTPS_PROXY for wss.
  const struct {
    std::string url;
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {"http://127.0.0.1:1/connect?token=t", {}, "malformed ws or wss URL"},
      {"ws://user@127.0.0.1:1/", {}, "malformed ws or wss URL"},
      {"ws://u:p@127.0.0.1:1/", {}, "malformed ws or wss URL"},
      {server.url() + "/connect?token=t", {}, "websocket: bad handshake"},
      {"ws://127.0.0.1:" + closedPort,
       {},
       "dial tcp 127.0.0.1:" + closedPort + ": Connection refused"},
      {"ws://tunnel.test:7000",
       {{"HTTP_PROXY", "ftp://127.0.0.1:1"}},
       "proxy: unknown scheme: ftp"},
      {"wss://tunnel.test:7000",
       {{"HTTPS_PROXY", "https://127.0.0.1:1"}},
       "proxy: unknown scheme: https"},
  };
  for (const auto& c : cases) {
    auto conn = testing_support::dialOnOwnLoop(c.url, optionsWith(c.env));
    ASSERT_FALSE(conn) << c.url;
    EXPECT_EQ(conn.error().text, c.want) << c.url;
  }
  EXPECT_EQ(server.nextAttempt(1s)->target, "/connect?token=t");
  // All the dials have returned by now, so a wait of 0 ms is enough to tell whether a second
  // request came.
  EXPECT_FALSE(server.nextAttempt(0ms)) << "nothing sent for a malformed URL or proxy";

  // A server that takes the connection and never answers runs into the limit.
  ::listen(fd, 4);
  auto opts = optionsWith({});
  // The kernel completes the TCP connection from the listen backlog though nobody calls accept, so
  // connecting succeeds and it is the wait for the upgrade answer that has to run into these 300
  // ms.
  opts.timeout = 300ms;
  auto started = std::chrono::steady_clock::now();
  auto conn = testing_support::dialOnOwnLoop("ws://127.0.0.1:" + closedPort, opts);
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().text.find("i/o timeout"), std::string::npos) << conn.error().text;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ::close(fd);
}

// Accepts one connection, reads the upgrade request and writes the given answer, with
// "{accept}" replaced by the right Sec-WebSocket-Accept value.
class cannedServer {
 public:
  explicit cannedServer(std::string answer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Unbound, listen() would take every address.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::perror("bind 127.0.0.1");
      std::abort();
    }
    ::listen(fd_, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The answer is captured by value because the constructor can return, and its parameter go,
    // before a client connects.
    thread_ = std::thread([this, answer] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char ch;
      while (!head.ends_with("\r\n\r\n") && ::read(c, &ch, 1) == 1) head += ch;
      // 19 is the length of "Sec-WebSocket-Key: ", so at is the first character of the key, which
      // runs to the next line end. The 8 below is the length of "{accept}".
      auto at = head.find("Sec-WebSocket-Key: ") + 19;
      std::string out = answer;
      if (auto p = out.find("{accept}"); p != std::string::npos) {
        out.replace(p, 8,
                    testing_support::websocketAccept(head.substr(at, head.find("\r\n", at) - at)));
      }
      ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      ::shutdown(c, SHUT_WR);
      // The client has already seen the end of the stream through SHUT_WR. Reading on until it
      // closes its side avoids a close with unread bytes, which can reset the connection and
      // destroy an answer still on its way.
      while (::read(c, &ch, 1) == 1) {
      }
      ::close(c);
    });
  }
  // The thread may still be using fd_, so it is joined before the close. The join returns once a
  // client has connected and its end is closed again, so each server needs one dial.
  ~cannedServer() {
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(WebSocket, UpgradeAnswerChecks) {
  // The first answer is accepted: header names and values compare without regard to case,
  // "Upgrade" may stand in a comma list, and the reason phrase does not count. Each of the next
  // five has one thing wrong: no Upgrade, no Connection, Connection without "Upgrade", an accept
  // value not made from the key, and status 200. The last two are not HTTP at all and a head that
  // breaks off.
  const struct {
    std::string answer, error;  // error "" : accepted
  } cases[] = {
      {"HTTP/1.1 101 OK\r\nupgrade: WebSocket\r\nconnection: keep-alive, UPGRADE\r\n"
       "Sec-WebSocket-Accept: {accept}\r\n\r\n\x81\x05"
       "early",
       ""},
      {"HTTP/1.1 101 OK\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: {accept}\r\n\r\n",
       "websocket: bad handshake"},
      {"HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: {accept}\r\n\r\n",
       "websocket: bad handshake"},
      {"HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: close\r\nSec-WebSocket-Accept: "
       "{accept}\r\n\r\n",
       "websocket: bad handshake"},
      {"HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
       "dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       "websocket: bad handshake"},
      {"HTTP/1.1 200 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
       "{accept}\r\n\r\n",
       "websocket: bad handshake"},
      {"hello\r\n\r\n", "malformed HTTP response"},
      {"HTTP/1.1 101 OK\r\nUpgrade: websocket\r\n", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    // Declared before the connection and so destroyed after it, which matters because its
    // destructor waits for the client's end to close.
    cannedServer server(c.answer);
    auto conn = testing_support::dialOnOwnLoop(server.url(), optionsWith({}));
    if (!c.error.empty()) {
      ASSERT_FALSE(conn) << c.answer;
      EXPECT_EQ(conn.error().text, c.error) << c.answer;
      continue;
    }
    ASSERT_TRUE(conn) << conn.error().text;
    testing_support::wsInbox inbox(*conn);
    // In the first answer \x81\x05 is the header of a final text frame of 5 bytes. The literal is
    // split behind it because the "e" and "a" of "early" are hex digits and would be taken into
    // the escape.
    EXPECT_EQ(inbox.next().value(), "early") << "a frame right behind the answer is kept";
    // The server stops sending without a close frame; 1006 is the code that stands for such an end
    // and is never sent itself.
    EXPECT_EQ(inbox.next().error().text,
              "websocket: close 1006 (abnormal closure): unexpected EOF");
    (*conn)->close();
  }
}

TEST(WebSocket, MessagesPingsAndCloseReplies) {
  testTunnelServer server;
  auto conn = testing_support::dialOnOwnLoop(server.url(), optionsWith({}));
  ASSERT_TRUE(conn) << conn.error().text;
  testing_support::wsInbox inbox(*conn);
  auto peer = server.accept(5s);
  ASSERT_TRUE(peer);
  peer->sendText("one");
  // The length is given because the first byte is zero, where a plain C string would end.
  peer->sendBinary(std::string("\x00\xff", 2));
  peer->ping("abc");
  auto pong = peer->nextFrame(5s);
  ASSERT_TRUE(pong);
  // 0xA is the pong opcode. A pong has to repeat the ping's payload, and a client has to mask its
  // frames, control frames included.
  EXPECT_EQ(pong->opcode, 0xA);
  EXPECT_EQ(pong->payload, "abc");
  EXPECT_TRUE(pong->masked && pong->fin);
  // The pong came although nobody had taken the two messages yet: the inbox queues them, so a slow
  // reader does not hold up the replies.
  auto one = inbox.nextMessage().value();
  EXPECT_EQ(one.kind, ws::messageKind::text);
  EXPECT_EQ(one.data, "one");
  auto two = inbox.nextMessage().value();
  EXPECT_EQ(two.kind, ws::messageKind::binary);
  EXPECT_EQ(two.data, std::string("\x00\xff", 2));

  peer->close(1001, "restart");
  auto ended = inbox.next();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text, "websocket: close 1001 (going away): restart");
  auto reply = peer->nextFrame(5s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->opcode, 8);
  // The payload is the code in network byte order: 0x03e9 = 3 * 256 + 233 = 1001.
  EXPECT_EQ(reply->payload, std::string("\x03\xe9", 2)) << "same code, no reason";
  EXPECT_EQ(inbox.next().error().text, ended.error().text) << "the error stays";
  (*conn)->close();
  EXPECT_TRUE(peer->waitClosed(5s));
}

// Messages read before the handler was given come to it before the reading ends, even when a
// close frame came right behind them and was answered meanwhile.
TEST(WebSocket, MessagesBeforeTheHandlerComeBeforeTheEnd) {
  testTunnelServer server;
  auto conn = testing_support::dialOnOwnLoop(server.url(), optionsWith({}));
  ASSERT_TRUE(conn) << conn.error().text;
  auto peer = server.accept(5s);
  ASSERT_TRUE(peer);
  peer->sendText("a");
  peer->sendText("b");
  peer->close(1000, "bye");
  auto reply = peer->nextFrame(5s);  // the client has read everything
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->opcode, 8);
  std::atomic<int> handed{0};
  (*conn)->deliverTo([&](ws::messageKind, std::string) -> Result<void> {
    ++handed;
    return {};
  });
  EXPECT_EQ((*conn)->awaitEnd().text, "websocket: close 1000 (normal): bye");
  // The count is read without a further wait: awaitEnd must not return before both messages have
  // been handed over.
  EXPECT_EQ(handed.load(), 2);
  (*conn)->close();
}

TEST(WebSocket, TenThousandBytesAsThreeMaskedFragments) {
  testTunnelServer server;
  auto conn = testing_support::dialOnOwnLoop(server.url(), optionsWith({}));
  ASSERT_TRUE(conn) << conn.error().text;
  auto peer = server.accept(5s);
  std::string text(9999, 'r');
  text += '\n';
  ASSERT_TRUE(testing_support::writeAndWait(**conn, text, in(15s)));
  std::set<std::array<unsigned char, 4>> keys;
  std::string joined;
  // 10000 bytes are cut at 4096, giving 4096 + 4096 + 1808. The first frame has opcode 1 (text),
  // those that continue it have opcode 0, and fin is set on the last alone.
  const std::pair<int, std::size_t> want[] = {{1, 4096}, {0, 4096}, {0, 1808}};
  for (std::size_t i = 0; i < 3; ++i) {
    auto f = peer->nextFrame(5s);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, want[i].first);
    EXPECT_EQ(f->payload.size(), want[i].second);
    EXPECT_EQ(f->fin, i == 2);
    EXPECT_TRUE(f->masked);
    keys.insert(f->key);
    joined += f->payload;
  }
  EXPECT_EQ(joined, text);
  // A set drops duplicates, so three entries mean that each fragment was masked with a key of its
  // own.
  EXPECT_EQ(keys.size(), 3u);
}

TEST(WebSocket, ConcurrentWritersNeverMixMessages) {
  testTunnelServer server;
  auto conn = testing_support::dialOnOwnLoop(server.url(), optionsWith({}));
  ASSERT_TRUE(conn) << conn.error().text;
  auto peer = server.accept(5s);
  std::set<std::string> sent;
  std::vector<std::thread> writers;
  std::mutex mu;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 10; ++i) {
        // Lengths run from 1000 to 23500 plus a digit, so from i = 2 (6001 bytes) on a message
        // takes more than one 4096 byte fragment and could be torn apart by another writer. Letter
        // and digit make all 40 messages different, so none is lost in the sets compared below.
        std::string m(1000 + 2500 * i, static_cast<char>('a' + w));
        m += std::to_string(i);
        EXPECT_TRUE(testing_support::writeAndWait(**conn, m, in(15s)));
        std::lock_guard lock(mu);
        sent.insert(m);
      }
    });
  }
  // Has the client send a pong while the writers are busy, so a control frame can land among their
  // fragments.
  peer->ping("between");
  std::set<std::string> got;
  for (int i = 0; i < 40; ++i) {
    auto m = peer->nextMessage(10s);
    ASSERT_TRUE(m);
    got.insert(m->payload);
  }
  // Join before comparing: the peer can have read a message that its writer has not yet put into
  // sent. After the joins sent is also read without the mutex.
  for (auto& w : writers) w.join();
  EXPECT_EQ(got, sent);
}

// Messages written on the loop's thread itself (as answers ended there are) leave together at
// the end of its turn: whole, in the order written, whether they fit one write or not.
TEST(WebSocket, WritesFromTheIOThreadLeaveWholeAndInOrder) {
  struct burst {
    const char* name;
    // Lengths of the filler; the message's index is put in front of it.
    std::vector<std::size_t> sizes;
    // Whether the burst is more than the socket takes. The peer then stops reading until the
    // writing has got stuck.
    bool backPressure;
  };
  const std::vector<burst> bursts = {
      {"one", {10}, false},
      {"many small", std::vector<std::size_t>(40, 300), false},
      {"longer than a batch", {100, 200 << 10, 5, 9000, 1}, false},
      {"past the socket's room", {3000, 48 << 20, 7, 4096, 4097}, true},
  };
  for (const auto& b : bursts) {
    SCOPED_TRACE(b.name);
    testTunnelServer server;
    auto conn = testing_support::dialOnOwnLoop(server.url(), optionsWith({}));
    ASSERT_TRUE(conn) << conn.error().text;
    auto peer = server.accept(5s);
    std::mutex mu;
    std::vector<bool> written;
    std::vector<std::string> sent;
    for (std::size_t i = 0; i < b.sizes.size(); ++i) {
      // The index tells apart messages of the same size, as the letters repeat after 26. It also
      // lengthens them: the filler of 4096 makes a message of 4097 bytes, one more than a full
      // fragment holds.
      sent.push_back(std::to_string(i) + std::string(b.sizes[i], static_cast<char>('a' + i % 26)));
    }
    (*conn)->deliverTo([&, c = conn->get()](ws::messageKind, std::string) -> Result<void> {
      // This runs on the loop's thread, which also has to do the writing, so waiting here for an
      // outcome would never end. Each write reports through its callback instead.
      for (const auto& m : sent) {
        c->writeText({m}, in(30s), [&](const Result<void>& r) {
          std::lock_guard lock(mu);
          written.push_back(r.has_value());
        });
      }
      return {};
    });
    // The pause comes before "go", so that the whole burst meets a peer that takes nothing.
    // Reading resumes once the socket is known to be full, which forces the rest out in several
    // writes.
    if (b.backPressure) peer->pauseReading();
    peer->sendText("go");
    if (b.backPressure) {
      ASSERT_TRUE(peer->waitBackPressure(20s));
      peer->resumeReading();
    }
    for (const auto& want : sent) {
      auto m = peer->nextMessage(20s);
      ASSERT_TRUE(m);
      ASSERT_EQ(m->payload.size(), want.size());
      // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both messages on a mismatch,
      // and they can be 48 MiB long.
      EXPECT_TRUE(m->payload == want) << "message " << want.substr(0, 4) << " is not whole";
    }
    // Each writer learns of its write once it has ended, which may be just after the peer
    // has read it.
    for (int i = 0; i < 500; ++i) {
      // The guard lives for this if statement alone, so the callbacks can take the mutex during
      // the sleep. 500 rounds of 10 ms give them about 5 s.
      if (std::lock_guard lock(mu); written.size() == sent.size()) break;
      std::this_thread::sleep_for(10ms);
    }
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(written, std::vector<bool>(sent.size(), true));
    }
    (*conn)->close();
  }
}

// The connection failing in the same turn as writes from the loop's thread ends each of them
// once, and nothing waits for ever.
TEST(WebSocket, AFailureInTheTurnOfIOThreadWritesEndsEachOnce) {
  testTunnelServer server;
  auto opts = optionsWith({});
  auto conn = testing_support::dialOnOwnLoop(server.url(), opts);
  ASSERT_TRUE(conn) << conn.error().text;
  auto peer = server.accept(5s);
  std::atomic<int> ended = 0;
  (*conn)->deliverTo([&, c = conn->get()](ws::messageKind, std::string) -> Result<void> {
    for (int i = 0; i < 3; ++i) {
      c->writeText({"answer"}, in(5s), [&](const Result<void>&) { ++ended; });
    }
    // Thrown in the same handler call that has just handed over three writes. The exception's text
    // comes back as the connection's error, behind "websocket: read: ".
    throw std::runtime_error("taken apart");
  });
  peer->sendText("go");
  EXPECT_EQ((*conn)->awaitEnd().text, "websocket: read: taken apart");
  for (int i = 0; i < 500 && ended < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ended, 3);
  (*conn)->close();
  // Closing a connection that has already failed must not report the same writes a second time.
  EXPECT_EQ(ended, 3);
}

TEST(WebSocket, PongGoesOutBetweenTheFragmentsOfALongMessage) {
  testTunnelServer server;
  auto conn = testing_support::dialOnOwnLoop(server.url(), optionsWith({}));
  ASSERT_TRUE(conn) << conn.error().text;
  auto peer = server.accept(5s);
  // writeAndWait blocks until the whole message is out, so it needs a thread of its own while this
  // one plays the peer.
  auto writer = std::async(std::launch::async, [&] {
    return testing_support::writeAndWait(**conn, std::string(32 << 20, 'L'), in(30s));
  });
  // Once the message has begun, hold it up by back-pressure and ping.
  auto first = peer->nextFrame(10s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->opcode, 1);
  peer->pauseReading();
  peer->ping("abc");
  peer->resumeReading();
  int dataFrames = 1;
  int pongAt = -1;
  for (;;) {
    auto f = peer->nextFrame(10s);
    ASSERT_TRUE(f);
    if (f->opcode == 0xA) {
      EXPECT_EQ(f->payload, "abc");
      // The number of data frames read before the pong. The first frame is counted already, so 1
      // would mean right behind it.
      pongAt = dataFrames;
      continue;
    }
    EXPECT_LE(f->payload.size(), 4096u);
    ++dataFrames;
    if (f->fin) break;
  }
  EXPECT_TRUE(writer.get());
  // 33554432 / 4096 = 8192 without a remainder, so there is no shorter frame at the end.
  EXPECT_EQ(dataFrames, (32 << 20) / 4096);
  // The loop stops at the final fragment, so a pong that came only after it would leave pongAt at
  // -1.
  EXPECT_GT(pongAt, 0);
  EXPECT_LT(pongAt, dataFrames) << "the pong did not wait for the whole message";
}

TEST(WebSocket, RepliesThatCannotGetTheirTurnWithinASecondAreDropped) {
  testTunnelServer server;
  auto conn = testing_support::dialOnOwnLoop(server.url(), optionsWith({}));
  ASSERT_TRUE(conn) << conn.error().text;
  testing_support::wsInbox inbox(*conn);
  auto peer = server.accept(5s);
  peer->pauseReading();
  // The limit of 60 s is far longer than the test holds the peer back, so this write survives the
  // pause and can be finished afterwards.
  auto writer = std::async(std::launch::async, [&] {
    return testing_support::writeAndWait(**conn, std::string(64 << 20, 'x'), in(60s));
  });
  // Far more than the socket buffers hold: the write gets stuck in the middle of a frame.
  ASSERT_TRUE(peer->waitBackPressure(20s));
  peer->ping("late");
  peer->close(1001, "restart");
  // The close reply cannot get its turn either: reading ends anyway, about a second later.
  auto started = std::chrono::steady_clock::now();
  auto ended = inbox.next();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text, "websocket: close 1001 (going away): restart");
  // The lower bound shows that the client did wait for the reply's turn and did not give it up at
  // once. It is less than a second because the clock here starts after the close was sent.
  EXPECT_GT(std::chrono::steady_clock::now() - started, 500ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  std::this_thread::sleep_for(500ms);  // both replies are now past their second
  peer->resumeReading();
  for (;;) {
    auto f = peer->nextFrame(10s);
    ASSERT_TRUE(f);
    // Control frames have opcodes from 8 up, so a late pong or close reply would show here. The
    // loop ends at the long message's last fragment, a continuation frame with fin set.
    EXPECT_LT(f->opcode, 8) << "a reply went out after its second";
    if (f->opcode == 0 && f->fin) break;
  }
  // Dropping the replies, and even the end of the reading, must not spoil a message that was
  // already being written.
  EXPECT_TRUE(writer.get());
  (*conn)->close();
}

TEST(WebSocket, AFailedWriteClosesTheConnection) {
  testTunnelServer server;
  auto conn = testing_support::dialOnOwnLoop(server.url(), optionsWith({}));
  ASSERT_TRUE(conn) << conn.error().text;
  testing_support::wsInbox inbox(*conn);
  auto peer = server.accept(5s);
  peer->pauseReading();
  // Held up behind a message that cannot be written in time; its own deadline starts later.
  auto stuck = std::async(std::launch::async, [&] {
    return testing_support::writeAndWait(**conn, std::string(64 << 20, 'x'), in(300ms));
  });
  auto result = stuck.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "write: i/o timeout");
  auto read = inbox.next();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text, "write: i/o timeout") << "the session ends with the write's error";
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(testing_support::writeAndWait(**conn, "later", in(15s)));
  // The write was given 15 s; ending within one shows that it failed because of the connection's
  // state and not by its own limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  // A paused peer does not see the connection's end until it reads again.
  peer->resumeReading();
  EXPECT_TRUE(peer->waitClosed(5s));
}

// An exception on the loop's thread (here bad_alloc while taking in a message) ends the
// connection with its text instead of leaving the reader waiting for ever.
TEST(WebSocket, AnExceptionWhileReadingEndsTheConnection) {
  testTunnelServer server;
  auto opts = optionsWith({});
  opts.onMessage = [](std::size_t size) {
    // The size decides: "small" with its 5 bytes gets through, the message of 5000 bytes throws.
    if (size > 1000) throw std::bad_alloc();
  };
  auto conn = testing_support::dialOnOwnLoop(server.url(), opts);
  ASSERT_TRUE(conn) << conn.error().text;
  testing_support::wsInbox inbox(*conn);
  auto peer = server.accept(5s);
  peer->sendText("small");
  EXPECT_EQ(inbox.next().value(), "small");
  peer->sendText(std::string(5000, 'h'));
  // Read on another thread, so that the 5 s limit can be checked well before next would give up by
  // itself after 60 s.
  auto ended = std::async(std::launch::async, [&] { return inbox.next(); });
  ASSERT_EQ(ended.wait_for(5s), std::future_status::ready) << "the reader is not left waiting";
  auto err = ended.get();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text, "websocket: read: std::bad_alloc");
  EXPECT_FALSE(testing_support::writeAndWait(**conn, "after", in(5s))) << "writes fail at once";
  EXPECT_TRUE(peer->waitClosed(5s));
}

TEST(WebSocket, WritesFailAtOnceAfterClose) {
  testTunnelServer server;
  auto conn = testing_support::dialOnOwnLoop(server.url(), optionsWith({}));
  ASSERT_TRUE(conn) << conn.error().text;
  auto peer = server.accept(5s);
  peer->pauseReading();
  auto big = std::async(std::launch::async, [&] {
    return testing_support::writeAndWait(**conn, std::string(64 << 20, 'x'), in(60s));
  });
  // The big message is stuck in the socket; the small one waits behind it.
  ASSERT_TRUE(peer->waitBackPressure(20s));
  auto queued = std::async(std::launch::async,
                           [&] { return testing_support::writeAndWait(**conn, "small", in(60s)); });
  (*conn)->close();
  // Both writes were given 60 s, so an end within 5 s has to come from close, for the one under
  // way as well as for the one still waiting.
  EXPECT_EQ(big.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(queued.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(big.get());
  EXPECT_FALSE(queued.get());
  EXPECT_FALSE(testing_support::writeAndWait(**conn, "after", in(60s)));
}

TEST(WebSocket, ThroughProxies) {
  testTunnelServer server;
  // Names under .test are reserved and do not resolve in public DNS, so these dials depend on the
  // name being passed on to the proxy. The proxies are given the server's port, and their list of
  // destinations shows the name as it arrived.
  std::string target = "ws://tunnel.test:" + std::to_string(server.port()) + "/connect?token=t";
  {
    testing_support::testConnectProxy proxy(server.port(), "u:p w");
    auto conn =
        testing_support::dialOnOwnLoop(target, optionsWith({{"HTTP_PROXY", proxy.url("u:p%20w")}}));
    ASSERT_TRUE(conn) << conn.error().text;
    testing_support::wsInbox inbox(*conn);
    auto peer = server.accept(5s);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->request().target, "/connect?token=t");
    EXPECT_EQ(peer->request().header("Host"), "tunnel.test:" + std::to_string(server.port()));
    EXPECT_EQ(proxy.destinations(),
              std::vector<std::string>{"tunnel.test:" + std::to_string(server.port())});
    // The proxy expects the password "p w": the %20 of its URL has to be decoded before the
    // credentials are encoded for the header.
    EXPECT_EQ(proxy.credentials(), std::vector<std::string>{"Basic dTpwIHc="});
    peer->sendText("via connect");
    EXPECT_EQ(inbox.next().value(), "via connect");

    // The variable's lower case name works as well. The proxy's own status line becomes part of
    // the error.
    auto refused =
        testing_support::dialOnOwnLoop(target, optionsWith({{"http_proxy", proxy.url("u:wrong")}}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "proxy: CONNECT answered 407 Proxy Authentication Required");
  }
  {
    // The same variable now leads to a SOCKS5 proxy, so the kind of proxy follows from the URL and
    // not from the variable's name.
    testing_support::testSocks5Proxy proxy(server.port(), "user", "secret");
    auto conn = testing_support::dialOnOwnLoop(
        target, optionsWith({{"HTTP_PROXY", proxy.url("user:secret")}}));
    ASSERT_TRUE(conn) << conn.error().text;
    testing_support::wsInbox inbox(*conn);
    auto peer = server.accept(5s);
    ASSERT_TRUE(peer);
    EXPECT_EQ(proxy.destinations(),
              std::vector<std::string>{"tunnel.test:" + std::to_string(server.port())});
    EXPECT_EQ(proxy.credentials(), std::vector<std::string>{"user:secret"});
    peer->sendText("via socks");
    EXPECT_EQ(inbox.next().value(), "via socks");
    ASSERT_TRUE(testing_support::writeAndWait(**conn, "back", in(5s)));
    EXPECT_EQ(peer->nextMessage(5s)->payload, "back");

    auto refused = testing_support::dialOnOwnLoop(
        target, optionsWith({{"HTTP_PROXY", proxy.url("user:nope")}}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "socks5: user name and password refused");
  }
}

TEST(WebSocket, SecureConnectionsVerifyTheServer) {
  testing_support::testCertificates certs;
  ASSERT_TRUE(certs.ok) << "the openssl tool could not make test certificates";
  testTunnelServer good({.tls = true, .certFile = certs.certFile, .keyFile = certs.keyFile});
  // The CA that issued the server's certificate is named through SSL_CERT_FILE in the dial's own
  // environment, so the test needs no change to the system's certificates.
  auto conn = testing_support::dialOnOwnLoop(good.url() + "/connect?token=t",
                                             optionsWith({{"SSL_CERT_FILE", certs.caFile}}));
  ASSERT_TRUE(conn) << conn.error().text;
  testing_support::wsInbox inbox(*conn);
  auto peer = good.accept(5s);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->request().header("Host"), "localhost:" + std::to_string(good.port()));
  peer->sendText("secret hello");
  EXPECT_EQ(inbox.next().value(), "secret hello");
  ASSERT_TRUE(testing_support::writeAndWait(**conn, std::string(10000, 's'), in(5s)));
  // The split is the same over TLS: 4096 + 4096 + 1808 bytes.
  EXPECT_EQ(peer->nextMessage(5s)->frames, 3u);
  peer->vanish();
  EXPECT_FALSE(inbox.next());

  testTunnelServer wrong(
      {.tls = true, .certFile = certs.wrongCertFile, .keyFile = certs.wrongKeyFile});
  auto refused =
      testing_support::dialOnOwnLoop(wrong.url(), optionsWith({{"SSL_CERT_FILE", certs.caFile}}));
  ASSERT_FALSE(refused);
  // Looks for a part of the text, so that the wording around it can change.
  EXPECT_NE(refused.error().text.find("certificate verify failed"), std::string::npos)
      << refused.error().text;
  // The dial stops at the certificate, before the upgrade request, so a server that fails the
  // check never sees the URL's path or query.
  EXPECT_FALSE(wrong.nextAttempt(0ms));
}

}  // namespace
