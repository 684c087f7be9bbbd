#pragma once

// A local app on 127.0.0.1 for bodies of any size and answers that take their time, written
// straight on its sockets so that what it sends, and when, is exactly what the test says:
//
//   GET  /bytes?n=N[&chunked]          N bytes of the pattern (streams/pattern.h), framed by
//                                      Content-Length, or chunked in pieces of 64 KiB
//   POST /upload                       hashes a Content-Length body as it comes; answers
//                                      "N HEX" (bytes, SHA-256)
//   GET  /events?every=MS&count=K      an event stream, chunked: the head at once, then the
//                                      event "data: I" (I from 1) every MS ms, then the end
//   GET  /cut[?chunked]                announces 1000000 bytes (or sends chunks) and closes
//                                      the connection after 300000
//   anything else                      404 "not found", its body read and dropped
//
// One thread per connection, kept alive between requests; everything is shut down when the
// object goes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace streams {

using clock = std::chrono::steady_clock;

// One answer to /bytes, once its connection has taken the whole body or failed.
struct download {
  std::uint64_t sent = 0;  // body bytes handed to the socket
  std::string sha;         // of those bytes
  bool complete = false;
  clock::time_point ended;  // when the last write returned, or failed
};

class bodyApp {
 public:
  bodyApp();
  ~bodyApp();
  bodyApp(const bodyApp&) = delete;
  bodyApp& operator=(const bodyApp&) = delete;

  std::string url() const;  // "http://127.0.0.1:PORT"

  std::vector<download> downloads() const;
  // Waits until n downloads have ended.
  bool waitDownloads(std::size_t n, std::chrono::milliseconds timeout) const;
  // Body bytes sent so far by the downloads in progress.
  std::uint64_t sending() const;
  // When each event of the latest event stream was handed to the socket, in order.
  std::vector<clock::time_point> eventTimes() const;

  static constexpr std::uint64_t cutAnnounced = 1000000, cutSent = 300000;

 private:
  struct state;
  std::shared_ptr<state> s_;
};

}  // namespace streams
