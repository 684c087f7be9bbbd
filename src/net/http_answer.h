#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "net/gzip.h"
#include "net/http_client.h"

namespace net {

// Builds one answer from what the transport hands over: raw head lines and body pieces. Only
// the final head counts (1xx heads before it and trailers after it are dropped); names are
// put in canonical form and repeated ones merged in order; Transfer-Encoding is removed. The
// body is inflated when gzip was asked for by us and the answer is gzip-encoded.
class answerReader {
 public:
  // Most body memory taken on the strength of a Content-Length alone.
  static constexpr std::size_t maxReserved = std::size_t{16} << 20;

  answerReader(bool addedGzip, bool isHead) : addedGzip_(addedGzip), isHead_(isHead) {}

  // One head line, with or without its line end.
  void headerLine(std::string_view line);
  // One piece of the body; false when it cannot be taken (corrupt gzip): stop reading.
  bool bodyPiece(std::string_view piece);

  // The blank line after the final head has been seen.
  bool headDone() const { return headDone_; }
  // A redirect with a Location to follow: its body is dropped.
  bool follow() const { return follow_; }
  int status() const { return status_; }
  headerMap& header() { return header_; }
  std::string& body() { return body_; }

 private:
  void finishHead();

  bool addedGzip_;
  bool isHead_;
  int status_ = 0;
  bool headDone_ = false;
  bool follow_ = false;
  headerMap header_;
  std::string body_;
  std::optional<gunzipper> inflater_;
};

}  // namespace net
