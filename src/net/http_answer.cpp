#include "net/http_answer.h"

#include <algorithm>
#include <charconv>

#include "net/http_headers.h"
#include "text/strings.h"

namespace net {

namespace {

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

const std::string* firstValue(const headerMap& h, const std::string& name) {
  auto it = h.find(name);
  return it == h.end() || it->second.empty() ? nullptr : &it->second.front();
}

}  // namespace

void answerReader::headerLine(std::string_view line) {
  if (headDone_) return;  // trailers are not part of the answer's head
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    if (status_ >= 200) finishHead();
    return;
  }
  if (line.starts_with("HTTP/")) {
    // A new head (after 1xx ones): "HTTP/1.1 200 OK" or "HTTP/2 200".
    header_.clear();
    status_ = 0;
    auto space = line.find(' ');
    if (space != std::string_view::npos) {
      auto code = line.substr(space + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), status_);
    }
    return;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  header_[canonicalHeaderKey(line.substr(0, colon))].emplace_back(trimOWS(line.substr(colon + 1)));
}

void answerReader::finishHead() {
  headDone_ = true;
  header_.erase("Transfer-Encoding");
  if (isRedirect(status_)) {
    auto* location = firstValue(header_, "Location");
    if (location != nullptr && !location->empty()) {
      follow_ = true;
      return;
    }
  }
  if (addedGzip_) {
    auto* encoding = firstValue(header_, "Content-Encoding");
    if (encoding != nullptr && text::equalFold(*encoding, "gzip")) {
      inflater_.emplace();
      header_.erase("Content-Encoding");
      header_.erase("Content-Length");
      return;
    }
  }
  // A known length is allocated once, so a body is not moved while it grows. The length is
  // only the app's word: past maxReserved, memory grows with the bytes that really arrive.
  if (auto* length = firstValue(header_, "Content-Length"); length != nullptr && !isHead_) {
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
    if (ec == std::errc{}) body_.reserve(std::min(n, maxReserved));
  }
}

bool answerReader::bodyPiece(std::string_view piece) {
  if (follow_) return true;
  // Corrupt data ends the body; what was decoded so far stays.
  if (inflater_) return inflater_->feed(piece, body_);
  body_.append(piece);
  return true;
}

}  // namespace net
