#include "net/http/gathering_sink.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <stdexcept>

namespace net {

void gatheringSink::head(int status, headFields fields) {
  status_ = status;
  fields_ = std::move(fields);
  fields_.drop("Transfer-Encoding");
  // A known length is allocated once, so a body is not moved while it grows. The length is
  // only the app's word: past maxReserved, memory grows with the bytes that really arrive.
  // An inflated body comes without its Content-Length.
  if (isHead_) return;
  if (auto announced = contentLength(fields_)) {
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(*announced, maxReserved));
    body_.reserve(std::min(room_ ? room_(n) : n, maxReserved));
  }
}

void gatheringSink::piece(std::string_view bytes) {
  if (!refusal_.empty()) return;
  // The whole body is held in memory: an answer larger than memory allows fails this request
  // instead of the process.
  try {
    body_.append(bytes);
  } catch (const std::bad_alloc&) {
    refuseTooLarge("out of memory after ");
  } catch (const std::length_error&) {
    refuseTooLarge("");
  }
}

char* gatheringSink::room(std::size_t n) {
  if (!refusal_.empty()) return nullptr;
  const std::size_t held = body_.size();
  try {
    // Left as it is: the transport writes it before anything reads it. The size is the one
    // asked for: the operation may be handed the grown capacity instead.
    body_.resize_and_overwrite(held + n, [want = held + n](char*, std::size_t) { return want; });
  } catch (const std::bad_alloc&) {
    return nullptr;
  } catch (const std::length_error&) {
    return nullptr;
  }
  return body_.data() + held;
}

void gatheringSink::filled(std::size_t n, std::size_t got) {
  body_.resize(body_.size() - n + got);
}

void gatheringSink::refuseTooLarge(std::string_view why) {
  std::size_t held = body_.size();
  std::string().swap(body_);  // give the memory back before building the text
  refusal_ = "answer body too large: " + std::string(why) + std::to_string(held) + " bytes";
}

}  // namespace net
