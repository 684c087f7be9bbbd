#include "net/http/http1_reader.h"

#include <algorithm>

#include "net/http/http_headers.h"
#include "text/quote.h"
#include "text/strings.h"

namespace net {

namespace {

std::string_view withoutLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Calls f with each comma-separated element of a header value, blanks around it dropped and
// empty ones skipped.
template <typename F>
void eachElement(std::string_view value, F f) {
  for (;;) {
    auto comma = value.find(',');
    auto element = trimOWS(value.substr(0, comma));
    if (!element.empty()) f(element);
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

// A decimal length of at most 19 digits, so that it fits.
bool parseLength(std::string_view s, std::uint64_t& n) {
  if (s.empty() || s.size() > 19) return false;
  n = 0;
  for (char c : s) {
    if (!isDigit(c)) return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

}  // namespace

std::size_t http1Reader::feed(std::string_view bytes) {
  std::size_t used = 0;
  // A held answer takes nothing more: the rest waits with the transport.
  while (used < bytes.size() && !ended() && !answer_.held()) {
    std::string_view rest = bytes.substr(used);
    switch (stage_) {
      case stage::fixedBody:
      case stage::chunkData: {
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, rest.size()));
        used += n;
        left_ -= n;
        body(rest.substr(0, n));
        if (left_ == 0 && !ended()) {
          if (stage_ == stage::fixedBody) {
            complete();
          } else {
            stage_ = stage::chunkEnd;
          }
        }
        break;
      }
      case stage::untilClose:
        used = bytes.size();
        body(rest);
        break;
      default: {
        auto end = rest.find('\n');
        if (end == std::string_view::npos) {
          used = bytes.size();
          partial_.append(rest);
          if (partial_.size() + headBytes_ > maxHeadBytes) {
            fail("Too large response headers: " + std::to_string(partial_.size() + headBytes_) +
                 " > " + std::to_string(maxHeadBytes));
          }
          break;
        }
        used += end + 1;
        if (partial_.empty()) {
          onLine(rest.substr(0, end + 1));
        } else {
          std::string line = std::move(partial_);
          partial_.clear();
          line.append(rest.substr(0, end + 1));
          onLine(line);
        }
      }
    }
  }
  received_ += used;
  return used;
}

std::span<char> http1Reader::bodyRoom(std::size_t least, std::size_t most) {
  std::size_t n = 0;
  if (stage_ == stage::fixedBody || stage_ == stage::chunkData) {
    n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, most));
  } else if (stage_ == stage::untilClose) {
    n = most;
  }
  char* room = n < least || n == 0 ? nullptr : answer_.bodyRoom(n);
  return room == nullptr ? std::span<char>() : std::span<char>(room, n);
}

void http1Reader::bodyRoomFilled(std::span<char> room, std::size_t got) {
  if (room.empty()) return;
  answer_.bodyRoomFilled(room.size(), got);
  received_ += got;
  if (stage_ != stage::fixedBody && stage_ != stage::chunkData) return;
  left_ -= got;
  if (left_ != 0) return;
  if (stage_ == stage::fixedBody) {
    complete();
  } else {
    stage_ = stage::chunkEnd;
  }
}

void http1Reader::onLine(std::string_view line) {
  switch (stage_) {
    case stage::statusLine:
      return statusLine(line);
    case stage::headLines:
      if (withoutLineEnd(line).empty()) return headEnded(line);
      return headLine(line);
    case stage::chunkSize:
      return chunkSizeLine(line);
    case stage::chunkEnd:
      if (!withoutLineEnd(line).empty()) {
        return failBody(transferEnd::kind::failed, "chunk data longer than its size");
      }
      stage_ = stage::chunkSize;
      return;
    case stage::trailers:
      // Trailers are not part of the answer; the blank line ends it.
      if (withoutLineEnd(line).empty()) complete();
      return;
    default:
      return;
  }
}

void http1Reader::statusLine(std::string_view line) {
  headBytes_ += line.size();
  std::string_view text = withoutLineEnd(line);
  if (text.size() < 5 || !text::equalFold(text.substr(0, 5), "HTTP/")) {
    return fail("Received HTTP/0.9 when not allowed");
  }
  // "HTTP/1.1 200 OK", "HTTP/1.0 200", "HTTP/2 200"
  std::string_view rest = text.substr(5);
  std::size_t at = 0;
  if (rest.empty() || !isDigit(rest[0])) return fail("Unsupported HTTP version in response");
  const char major = rest[at++];
  char minor = '0';
  if (at < rest.size() && rest[at] == '.') {
    if (at + 1 >= rest.size() || !isDigit(rest[at + 1])) {
      return fail("Unsupported HTTP version in response");
    }
    minor = rest[at + 1];
    at += 2;
  }
  if (at >= rest.size() || rest[at] != ' ') return fail("Unsupported HTTP version in response");
  std::string_view code = rest.substr(at + 1, 3);
  bool codeEnds = rest.size() == at + 4 || (rest.size() > at + 4 && rest[at + 4] == ' ');
  if (code.size() != 3 || !std::all_of(code.begin(), code.end(), isDigit) || !codeEnds ||
      code[0] == '0') {
    return fail("Unsupported response code in HTTP response");
  }
  status_ = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  http10_ = major == '0' || (major == '1' && minor == '0');

  // The answer's reader knows a head by "HTTP/" spelled so.
  bool accepted = text.starts_with("HTTP/") ? answer_.headerLine(line)
                                            : answer_.headerLine("HTTP/" + std::string(rest));
  if (!accepted) return fail(answer_.refusal().value_or(""));
  stage_ = stage::headLines;
  chunked_ = false;
  otherCoding_.clear();
  lengthGiven_ = false;
  closeAfter_ = false;
  keepAlive_ = false;
}

void http1Reader::headLine(std::string_view line) {
  headBytes_ += line.size();
  if (headBytes_ > maxHeadBytes) {
    return fail("Too large response headers: " + std::to_string(headBytes_) + " > " +
                std::to_string(maxHeadBytes));
  }
  std::string_view text = withoutLineEnd(line);
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return;  // not a field: dropped
  std::string_view name = text.substr(0, colon);
  std::string_view value = trimOWS(text.substr(colon + 1));
  if (!answer_.headerField(name, value)) return fail(answer_.refusal().value_or(""));
  if (text::equalFold(name, "Content-Length")) {
    bool valid = true;
    eachElement(value, [&](std::string_view element) {
      std::uint64_t n = 0;
      if (!parseLength(element, n)) {
        valid = false;
      } else if (!lengthGiven_) {
        // Different lengths in one head are refused by the answer's reader.
        length_ = n;
        lengthGiven_ = true;
      }
    });
    if (!valid || value.empty()) return fail("Invalid Content-Length: value");
  } else if (text::equalFold(name, "Transfer-Encoding")) {
    eachElement(value, [&](std::string_view coding) {
      chunked_ = text::equalFold(coding, "chunked");
      if (!chunked_ && !text::equalFold(coding, "identity")) otherCoding_ = coding;
    });
  } else if (text::equalFold(name, "Connection")) {
    eachElement(value, [&](std::string_view option) {
      if (text::equalFold(option, "close")) closeAfter_ = true;
      if (text::equalFold(option, "keep-alive")) keepAlive_ = true;
    });
  }
}

void http1Reader::headEnded(std::string_view line) {
  headBytes_ += line.size();
  if (!answer_.headerLine(line)) return fail(answer_.refusal().value_or(""));
  if (status_ == 101 && answer_.headDone()) {
    // Switched protocols: what follows is the app's own, and the connection no longer HTTP.
    upgraded_ = true;
    closeAfter_ = true;
    return complete();
  }
  if (status_ < 200) {
    stage_ = stage::statusLine;  // an interim head: the answer's own follows
    return;
  }
  if (http10_ && !keepAlive_) closeAfter_ = true;
  if (isHead_ || status_ == 204 || status_ == 304) return complete();
  if (!otherCoding_.empty()) {
    closeAfter_ = true;
    return failBody(transferEnd::kind::failed,
                    "unsupported transfer encoding " + text::quote(otherCoding_));
  }
  if (chunked_) {
    stage_ = stage::chunkSize;
  } else if (lengthGiven_) {
    left_ = length_;
    stage_ = stage::fixedBody;
    if (left_ == 0) complete();
  } else {
    closeAfter_ = true;
    stage_ = stage::untilClose;
  }
}

void http1Reader::chunkSizeLine(std::string_view line) {
  std::string_view text = withoutLineEnd(line);
  std::uint64_t size = 0;
  std::size_t digits = 0;
  for (; digits < text.size() && hexValue(text[digits]) >= 0; ++digits) {
    size = size * 16 + static_cast<std::uint64_t>(hexValue(text[digits]));
  }
  std::string_view after = text.substr(digits);
  after.remove_prefix(std::min(after.find_first_not_of(" \t"), after.size()));
  if (digits == 0 || digits > 15 || (!after.empty() && after.front() != ';')) {
    closeAfter_ = true;
    return failBody(transferEnd::kind::failed,
                    "Illegal or missing hexadecimal sequence in chunked-encoding");
  }
  if (size == 0) {
    stage_ = stage::trailers;
  } else {
    left_ = size;
    stage_ = stage::chunkData;
  }
}

void http1Reader::body(std::string_view piece) {
  if (!answer_.bodyPiece(piece)) {
    closeAfter_ = true;
    failBody(transferEnd::kind::failed, answer_.refusal().value_or(""));
  }
}

void http1Reader::fail(std::string cause) {
  closeAfter_ = true;
  outcome_ = {transferEnd::kind::failed, std::move(cause)};
  stage_ = stage::failed;
}

void http1Reader::failBody(transferEnd::kind how, std::string cause) {
  closeAfter_ = true;
  outcome_ = {how, std::move(cause)};
  stage_ = stage::failed;
}

void http1Reader::connectionEnded() {
  closeAfter_ = true;
  switch (stage_) {
    case stage::statusLine:
    case stage::headLines:
      return fail(nothingYet() && partial_.empty()
                      ? "Empty reply from server"
                      : "server closed the connection before an answer");
    case stage::untilClose:
    case stage::trailers:
      return complete();
    case stage::fixedBody:
    case stage::chunkSize:
    case stage::chunkData:
    case stage::chunkEnd:
      return failBody(transferEnd::kind::cutShort);
    default:
      return;
  }
}

void http1Reader::timedOut(std::chrono::milliseconds elapsed) {
  if (ended()) return;
  if (!answer_.headDone()) {
    return fail("Operation timed out after " + std::to_string(elapsed.count()) +
                " milliseconds with " + std::to_string(received_) +
                " bytes received (Client.Timeout exceeded while awaiting headers)");
  }
  failBody(transferEnd::kind::timedOut);
}

void http1Reader::connectionFailed(std::string cause) {
  if (ended()) return;
  if (!answer_.headDone()) return fail(std::move(cause));
  failBody(transferEnd::kind::failed, std::move(cause));
}

bool http1Reader::reusable() const {
  return stage_ == stage::complete && !closeAfter_;
}

}  // namespace net
