// The connection's writer over one end of a socket pair, the test playing the server at the
// other: what the socket cannot take at once (partial writes, EAGAIN), a peer that stops
// reading, a ping answered between the frames of a long message, the peer gone in the middle.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/wake_flag.h"
#include "net/loop/client_loop.h"
#include "net/ws/websocket_impl.h"
#include "support/ws_reading.h"

namespace net::websocket {
namespace {

using namespace std::chrono_literals;

// One frame the client sent, unmasked.
struct sentFrame {
  bool fin = false;
  std::uint8_t op = 0;
  std::string payload;
};

// The server's end: reads the client's masked frames, each read bounded in time.
class peerEnd {
 public:
  explicit peerEnd(int fd) : fd_(fd) {}
  ~peerEnd() { closeNow(); }
  peerEnd(const peerEnd&) = delete;
  peerEnd& operator=(const peerEnd&) = delete;

  void closeNow() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void send(std::string_view bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }

  // The next frame, or nullopt when none came within 10 s.
  std::optional<sentFrame> next() {
    if (!fill(2)) return std::nullopt;
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(in_[i]); };
    sentFrame f;
    f.fin = (byte(0) & 0x80) != 0;
    f.op = byte(0) & 0x0F;
    EXPECT_NE(byte(1) & 0x80, 0) << "a client frame is masked";
    std::uint64_t size = byte(1) & 0x7F;
    std::size_t at = 2;
    if (size >= 126) {
      const std::size_t width = size == 126 ? 2 : 8;
      if (!fill(at + width)) return std::nullopt;
      size = 0;
      for (std::size_t i = 0; i < width; ++i) size = size << 8 | byte(at + i);
      at += width;
    }
    if (!fill(at + 4 + size)) return std::nullopt;
    const std::size_t key = at;
    at += 4;
    f.payload.resize(size);
    for (std::size_t i = 0; i < size; ++i) {
      f.payload[i] = static_cast<char>(byte(at + i) ^ byte(key + i % 4));
    }
    in_.erase(0, at + size);
    return f;
  }

  // The next data message whole (control frames between its fragments are collected apart).
  std::optional<std::string> nextMessage() {
    std::string m;
    for (;;) {
      auto f = next();
      if (!f) return std::nullopt;
      if (f->op >= opClose) {
        controls.push_back(*f);
        controlAfterBytes.push_back(seenData_ + m.size());
        continue;
      }
      m += f->payload;
      if (f->fin) {
        seenData_ += m.size();
        return m;
      }
    }
  }

  std::vector<sentFrame> controls;
  std::vector<std::size_t> controlAfterBytes;  // data payload bytes read before each

 private:
  bool fill(std::size_t n) {
    char chunk[64 * 1024];
    while (in_.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) return false;
      ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) return false;
      in_.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
  }

  int fd_;
  std::string in_;
  std::size_t seenData_ = 0;
};

// A connection opened over one end of a socket pair, as dial leaves it after the handshake.
struct pairedConnection {
  pairedConnection() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // A small send buffer: a long message meets a full socket many times.
    int small = 16 * 1024;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    peer = std::make_unique<peerEnd>(fds[1]);
    loop = *clientLoop::start();
    auto p = std::make_unique<connection::impl>(loop);
    p->stream.emplace(p->io, p->tlsContext);
    p->socket().assign(tcp::v6(), fds[0]);
    auto* ip = p.get();
    conn = std::make_shared<connection>(std::move(p));
    loop->keep(ip->shared_from_this());
    wakeFlag started;
    loop->post([&] {
      ip->start();
      started.raise();
    });
    started.wait();
  }
  ~pairedConnection() {
    conn.reset();
    loop->windDown();
    EXPECT_TRUE(loop->awaitEnd(10s));
  }

  std::unique_ptr<peerEnd> peer;
  std::shared_ptr<clientLoop> loop;
  std::shared_ptr<connection> conn;
};

std::string pattern(std::size_t n, char seed) {
  std::string s(n, ' ');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 23);
  return s;
}

// Writers on several threads, small and long messages, a socket that takes a little at a
// time: every message arrives whole and once, each writer's in its order, and every write
// ends well.
TEST(websocketWriter, MessagesFromManyThreadsArriveWholeInTheirWritersOrder) {
  pairedConnection c;
  constexpr int writers = 4, each = 25;
  std::atomic<int> ok{0}, failed{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < each; ++i) {
        // Every fifth message spans many frames and more than the socket holds.
        std::string body = pattern(i % 5 == 0 ? 100 * 1024 + static_cast<std::size_t>(i) : 10,
                                   static_cast<char>('a' + w));
        std::string m = std::to_string(w) + ":" + std::to_string(i) + ":" + body;
        if (testing_support::writeAndWait(*c.conn, std::move(m), 15s)) {
          ++ok;
        } else {
          ++failed;
        }
      }
    });
  }
  std::map<int, int> nextOf;
  for (int n = 0; n < writers * each; ++n) {
    auto m = c.peer->nextMessage();
    ASSERT_TRUE(m) << "message " << n << " never came";
    const auto first = m->find(':'), second = m->find(':', first + 1);
    const int w = std::stoi(m->substr(0, first));
    const int i = std::stoi(m->substr(first + 1, second - first - 1));
    EXPECT_EQ(i, nextOf[w]++) << "writer " << w;
    const std::size_t size = i % 5 == 0 ? 100 * 1024 + static_cast<std::size_t>(i) : 10;
    EXPECT_EQ(m->substr(second + 1), pattern(size, static_cast<char>('a' + w)));
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), writers * each);
  EXPECT_EQ(failed.load(), 0);
}

// Text and binary messages from one writer share the queue: they leave in the order written,
// a text message in frames of at most 4096 bytes, a binary one as a single frame however long
// (the largest a stream sends included), an empty one as one empty frame.
TEST(websocketWriter, TextAndBinaryLeaveInOrderEachInItsFraming) {
  pairedConnection c;
  struct message {
    messageKind kind;
    std::size_t size;
  };
  const message sent[] = {{messageKind::text, 10000},  {messageKind::binary, 327690},
                          {messageKind::text, 5},      {messageKind::binary, 0},
                          {messageKind::binary, 4097}, {messageKind::text, 0}};
  std::atomic<int> ok{0};
  wakeFlag allWritten;
  for (std::size_t i = 0; i < std::size(sent); ++i) {
    std::vector<std::string> parts{pattern(sent[i].size / 2, static_cast<char>('a' + i)),
                                   pattern(sent[i].size - sent[i].size / 2, 'A')};
    auto done = [&](const Result<void>& r) {
      if (r && ++ok == static_cast<int>(std::size(sent))) allWritten.raise();
    };
    if (sent[i].kind == messageKind::text) {
      c.conn->writeText(std::move(parts), 15s, done);
    } else {
      c.conn->writeBinary(std::move(parts), 15s, done);
    }
  }
  for (std::size_t i = 0; i < std::size(sent); ++i) {
    SCOPED_TRACE(i);
    const bool binary = sent[i].kind == messageKind::binary;
    std::string got;
    for (bool first = true;; first = false) {
      auto f = c.peer->next();
      ASSERT_TRUE(f);
      EXPECT_EQ(f->op, first ? (binary ? opBinary : opText) : opContinuation);
      EXPECT_LE(f->payload.size(), binary ? sent[i].size : maxFramePayload);
      got += f->payload;
      if (f->fin) break;
      ASSERT_FALSE(binary) << "a binary message in more than one frame";
    }
    EXPECT_EQ(got, pattern(sent[i].size / 2, static_cast<char>('a' + i)) +
                       pattern(sent[i].size - sent[i].size / 2, 'A'));
  }
  allWritten.wait();
}

// The server's ping while a long message waits for room: the pong goes out between two
// batches of its frames, not after the whole message.
TEST(websocketWriter, APongGoesOutBetweenTheFramesOfALongMessage) {
  pairedConnection c;
  constexpr std::size_t size = 2 * 1024 * 1024;
  wakeFlag written;
  Result<void> outcome;
  std::vector<std::string> parts{pattern(size, 'x')};
  c.conn->writeText(std::move(parts), 15s, [&](const Result<void>& r) {
    outcome = r;
    written.raise();
  });
  c.peer->send(std::string("\x89\x02hi", 4));  // a ping, unmasked as a server's is
  auto m = c.peer->nextMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, pattern(size, 'x'));
  written.wait();
  EXPECT_TRUE(outcome);
  ASSERT_EQ(c.peer->controls.size(), 1u);
  EXPECT_EQ(c.peer->controls[0].op, opPong);
  EXPECT_EQ(c.peer->controls[0].payload, "hi");
  EXPECT_LT(c.peer->controlAfterBytes[0], size) << "the pong waited for the whole message";
}

// A peer that stops reading, one that goes in the middle of a message, and a close of our
// own in the middle: the write fails (with the time limit's text for the first), once, and so
// does every write after it, at once (and the reading, which for the peer that went may see
// its end first).
TEST(websocketWriter, AStalledOrVanishedPeerOrACloseFailsTheWriteAndTheConnection) {
  enum class how { stall, vanish, close };
  struct scenario {
    const char* name;
    how what;
    std::string wanted;  // the start of the error text
  };
  for (const scenario& s : {scenario{"stalled", how::stall, "write: i/o timeout"},
                            scenario{"vanished", how::vanish, "write: "},
                            scenario{"closed", how::close, "write: use of closed connection"}}) {
    SCOPED_TRACE(s.name);
    pairedConnection c;
    std::atomic<int> calls{0};
    wakeFlag written;
    Result<void> outcome;
    std::vector<std::string> parts{pattern(4 * 1024 * 1024, 'y')};
    c.conn->writeText(std::move(parts), s.what == how::stall ? 300ms : 15s,
                      [&](const Result<void>& r) {
                        outcome = r;
                        ++calls;
                        written.raise();
                      });
    std::atomic<int> queuedCalls{0};
    Result<void> queued;
    wakeFlag queuedEnded;
    c.conn->writeBinary({"queued behind"}, 15s, [&](const Result<void>& r) {
      queued = r;
      ++queuedCalls;
      queuedEnded.raise();
    });
    if (s.what != how::stall) {
      ASSERT_TRUE(c.peer->next());  // the message has begun
    }
    if (s.what == how::vanish) c.peer->closeNow();
    if (s.what == how::close) c.conn->close();
    written.wait();
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().text.starts_with(s.wanted)) << outcome.error().text;
    auto later = testing_support::writeAndWait(*c.conn, "after", 15s);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().text, outcome.error().text);
    if (s.what == how::stall) {
      EXPECT_EQ(c.conn->awaitEnd().text, outcome.error().text);
    }
    queuedEnded.wait();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(queuedCalls.load(), 1);
    ASSERT_FALSE(queued);
    EXPECT_EQ(queued.error().text, outcome.error().text);
  }
}

// A close from another thread while writers on other threads keep writing and a write is in
// flight: every write ends exactly once (a lost one would leave its answer open for ever).
TEST(websocketWriter, EveryWriteEndsOnceWhenClosedWhileWriting) {
  constexpr int rounds = 20, writers = 3, each = 200;
  for (int round = 0; round < rounds; ++round) {
    pairedConnection c;
    std::mutex mu;
    std::condition_variable allEnded;
    std::atomic<int> ended{0}, twice{0};
    // Reads until the client's side is closed.
    std::thread reader([&] {
      while (c.peer->next()) {
      }
    });
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
      threads.emplace_back([&] {
        for (int i = 0; i < each; ++i) {
          auto once = std::make_shared<std::atomic<bool>>(false);
          c.conn->writeText({pattern(i % 3 == 0 ? 20000 : 100, 'z')}, 15s,
                            [&, once](const Result<void>&) {
                              if (once->exchange(true)) ++twice;
                              std::lock_guard lock(mu);
                              if (++ended == writers * each) allEnded.notify_one();
                            });
        }
      });
    }
    while (ended.load() < writers * each / 4) std::this_thread::yield();
    c.conn->close();
    for (auto& t : threads) t.join();
    {
      std::unique_lock lock(mu);
      allEnded.wait_for(lock, 10s, [&] { return ended.load() == writers * each; });
    }
    EXPECT_EQ(ended.load(), writers * each) << "round " << round;
    EXPECT_EQ(twice.load(), 0);
    reader.join();
  }
}

}  // namespace
}  // namespace net::websocket
