#pragma once

// A visitor on the public side: one HTTP/1.1 connection on a raw loopback socket that sends
// what the test says and reads the answer as it comes, its body handed on piece by piece
// (never held), and that tells a complete answer from one cut short. Every wait is bounded.
//
//   visitor v(port);
//   v.send(requestText("GET", "/bytes?n=100", host));
//   sha256 sum;
//   v.expect([&](std::string_view piece) { sum.add(piece); });
//   EXPECT_EQ(v.read(10s), visitor::outcome::complete);

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "streams/pattern.h"

namespace streams {

using namespace std::chrono_literals;

class visitor {
 public:
  enum class outcome {
    complete,  // the whole answer, as its framing says
    cut,       // the connection closed before the length or the last chunk
    stopped,   // the test's condition held first
    timedOut,
    broken,  // not HTTP
  };

  explicit visitor(int port);
  ~visitor();
  visitor(const visitor&) = delete;
  visitor& operator=(const visitor&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes, std::chrono::milliseconds timeout = 10s);
  // Sends n bytes of the pattern, adding each to sum.
  bool sendPattern(std::uint64_t n, sha256& sum, std::chrono::milliseconds timeout);

  // Begins the next answer; its body bytes go to sink. head: the answer to a HEAD request.
  void expect(std::function<void(std::string_view)> sink, bool head = false);
  // Reads on until the answer ends, the connection closes, until() holds (asked after every
  // read), or the timeout.
  outcome read(std::chrono::milliseconds timeout, const std::function<bool()>& until = {});

  bool headDone() const;
  int status() const;
  std::optional<std::string> header(std::string_view name) const;  // the first, without case
  std::vector<std::string> values(std::string_view name) const;
  std::uint64_t bodyBytes() const { return bodyBytes_; }

  // Closes the connection at once.
  void close();

 private:
  struct parser;
  int fd_ = -1;
  std::unique_ptr<parser> parser_;
  std::function<void(std::string_view)> sink_;
  std::uint64_t bodyBytes_ = 0;
  std::string pending_;
};

std::string_view toString(visitor::outcome o);

// "METHOD target HTTP/1.1", Host and the extra header lines (each ending in CRLF).
std::string requestHead(std::string_view method, std::string_view target, std::string_view host,
                        std::string_view extraHeaders = "");

}  // namespace streams
