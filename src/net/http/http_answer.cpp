#include "net/http/http_answer.h"

#include <algorithm>
#include <charconv>
#include <new>
#include <stdexcept>
#include <string>

#include "net/http/http_headers.h"
#include "text/quote.h"
#include "text/strings.h"

namespace net {

namespace {

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The Content-Length values of a head, each header line split at its commas. Identical
// repeats are harmless; two different values leave the body's end unknown.
std::optional<std::string> conflictingLength(const headFields& h) {
  std::optional<std::string_view> first;
  std::optional<std::string> conflict;
  h.eachValue("Content-Length", [&](std::string_view rest) {
    for (; !conflict;) {
      auto comma = rest.find(',');
      std::string_view value = trimOWS(rest.substr(0, comma));
      if (!first) {
        first = value;
      } else if (value != *first) {
        conflict = "invalid answer: different Content-Length values " + text::quote(*first) +
                   " and " + text::quote(value);
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  });
  return conflict;
}

}  // namespace

bool answerReader::refuse(std::string cause) {
  if (!refusal_) refusal_ = std::move(cause);
  return false;
}

bool answerReader::headerLine(std::string_view line) {
  if (refusal_) return false;
  if (headDone_) return true;  // trailers are not part of the answer's head
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) return status_ >= 200 || (streaming() && status_ == 101) ? finishHead() : true;
  if (line.starts_with("HTTP/")) {
    // A new head (after 1xx ones): "HTTP/1.1 200 OK" or "HTTP/2 200".
    fields_.clear();
    status_ = 0;
    auto space = line.find(' ');
    if (space != std::string_view::npos) {
      auto code = line.substr(space + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), status_);
    }
    return true;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return true;
  return headerField(line.substr(0, colon), trimOWS(line.substr(colon + 1)));
}

bool answerReader::headerField(std::string_view name, std::string_view value) {
  if (refusal_) return false;
  if (headDone_) return true;
  fields_.add(name, value);
  return true;
}

void answerReader::streamTo(answerSink* sink, bool upgrade, std::string noUpgrade) {
  sink_ = sink;
  upgrade_ = upgrade;
  noUpgrade_ = std::move(noUpgrade);
}

// The final head goes to the sink, its fields as they came but for a gzip body that we asked
// for, which is inflated. A redirect to follow goes to no sink: only a whole-body answer
// follows one, a streamed one reaches its sink as it came.
bool answerReader::finishHead() {
  if (status_ == 101 && !upgrade_) return refuse(noUpgrade_);
  if (auto conflict = conflictingLength(fields_)) return refuse(std::move(*conflict));
  headDone_ = true;
  if (!streaming() && isRedirect(status_)) {
    if (auto location = fields_.first("Location"); location && !location->empty()) {
      follow_ = true;
      return true;
    }
  }
  if (!isHead_ && status_ != 101) announced_ = contentLength(fields_);
  if (addedGzip_) {
    if (auto encoding = fields_.first("Content-Encoding");
        encoding && text::equalFold(*encoding, "gzip")) {
      inflater_.emplace();
      fields_.drop("Content-Encoding");
      fields_.drop("Content-Length");
    }
  }
  sink_->head(status_, std::move(fields_));
  fields_.clear();
  return true;
}

bool answerReader::bodyPiece(std::string_view piece) {
  if (refusal_) return false;
  if (follow_) return true;
  wireBytes_ += piece.size();
  if (!inflater_) return handOn(piece);
  inflated_.clear();
  bool ok = false;
  // An answer inflating past what memory allows fails this request instead of the process.
  try {
    ok = inflater_->feed(piece, inflated_);
  } catch (const std::bad_alloc&) {
    return refuseTooLarge("out of memory after ");
  } catch (const std::length_error&) {
    return refuseTooLarge("");
  }
  if (!ok) {
    // Refused either way; a gathered body keeps what was inflated before the fault, so that it
    // does not depend on how the bytes were read, while a stream passes on nothing untrusted.
    if (!streaming() && !inflated_.empty()) sink_->piece(inflated_);
    return refuse("corrupt compressed data: " + inflater_->error());
  }
  inflatedBytes_ += inflated_.size();
  return inflated_.empty() || handOn(inflated_);
}

bool answerReader::refuseTooLarge(std::string_view why) {
  std::uint64_t held = inflatedBytes_ + inflated_.size();
  std::string().swap(inflated_);  // give the memory back before building the text
  return refuse("answer body too large: " + std::string(why) + std::to_string(held) + " bytes");
}

bool answerReader::handOn(std::string_view piece) {
  sink_->piece(piece);
  if (const std::string* why = sink_->refusal()) return refuse(*why);
  return true;
}

char* answerReader::bodyRoom(std::size_t n) {
  if (refusal_ || follow_ || inflater_) return nullptr;
  return sink_->room(n);
}

void answerReader::bodyRoomFilled(std::size_t n, std::size_t got) {
  sink_->filled(n, got);
  wireBytes_ += got;
}

bool answerReader::finish() {
  if (refusal_) return false;
  if (inflater_ && !inflater_->complete()) {
    return refuse("corrupt compressed data: " + inflater_->error());
  }
  return true;
}

}  // namespace net
