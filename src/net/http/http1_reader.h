#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "net/http/http_answer.h"

namespace net {

// Takes one HTTP/1.x answer apart as its bytes arrive off a connection: head lines and body
// pieces go to an answerReader, the body framed as the head says (Content-Length, chunked,
// or the connection's end). Interim 1xx heads are passed over.
class http1Reader {
 public:
  // Most bytes of head lines, interim heads included, taken before the answer is refused.
  static constexpr std::size_t maxHeadBytes = 300 * 1024;

  http1Reader(answerReader& answer, bool isHead) : answer_(answer), isHead_(isHead) {}

  // Takes the next bytes; returns how many belong to this answer. Once the answer has ended
  // (ended()), what is left over followed it on the connection.
  std::size_t feed(std::string_view bytes);
  // Where the next bytes off the connection may go straight into the answer's body, when
  // they are body bytes kept as they come: room for up to most of them, or none when fewer
  // than least are to come.
  std::span<char> bodyRoom(std::size_t least, std::size_t most);
  // got bytes were written into the room that bodyRoom gave last; must follow it.
  void bodyRoomFilled(std::span<char> room, std::size_t got);
  // The connection has ended: the answer ends with it, whole or not.
  void connectionEnded();
  // The time limit has come, elapsed after the request was sent.
  void timedOut(std::chrono::milliseconds elapsed);
  // The connection failed: cause in the transport's words.
  void connectionFailed(std::string cause);

  bool ended() const { return stage_ == stage::complete || stage_ == stage::failed; }
  // How the answer ended; valid once ended().
  const transferEnd& outcome() const { return outcome_; }
  // No byte of the answer has come.
  bool nothingYet() const { return received_ == 0; }
  // The answer was a 101 that its reader took as final: the bytes after the head are the
  // upgraded protocol's.
  bool upgraded() const { return upgraded_; }
  // The connection may carry another exchange once the answer has ended.
  bool reusable() const;

 private:
  enum class stage {
    statusLine,
    headLines,
    fixedBody,
    chunkSize,
    chunkData,
    chunkEnd,
    trailers,
    untilClose,
    complete,
    failed
  };

  std::size_t takeLine(std::string_view bytes, std::string_view& line);
  void onLine(std::string_view line);
  void statusLine(std::string_view line);
  void headLine(std::string_view line);
  void headEnded(std::string_view line);
  void chunkSizeLine(std::string_view line);
  void body(std::string_view piece);
  void fail(std::string cause);
  void failBody(transferEnd::kind how, std::string cause = {});
  void complete() { stage_ = stage::complete; }

  answerReader& answer_;
  bool isHead_;
  stage stage_ = stage::statusLine;
  transferEnd outcome_;
  std::string partial_;  // a line whose end has not come yet
  std::uint64_t received_ = 0;
  std::size_t headBytes_ = 0;
  std::uint64_t left_ = 0;  // of the body or of the chunk
  int status_ = 0;
  bool http10_ = false;
  bool chunked_ = false;
  std::string otherCoding_;  // a transfer coding other than chunked
  bool lengthGiven_ = false;
  std::uint64_t length_ = 0;
  bool closeAfter_ = false;
  bool keepAlive_ = false;  // "Connection: keep-alive", for an HTTP/1.0 answer
  bool upgraded_ = false;
};

}  // namespace net
