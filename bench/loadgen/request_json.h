#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "load_plan.h"
#include "tally.h"

// The Request messages of a load run, all alike but for their id: the JSON text around the id
// is built once (the upload body's base64 included) and the id spliced in per message.
class requestTemplate {
 public:
  explicit requestTemplate(const loadPlan& plan);
  std::string message(std::string_view id) const;

 private:
  std::string head_, tail_;
};

// The parts of a Response message the load generator checks.
struct decodedResponse {
  std::string id;
  std::int64_t status = 0;
  // The body decoded from base64, whole; or, for a large body, its size and a few decoded
  // pieces (offset, bytes): decoding all of it would cost the generator as much as the
  // client spends encoding it.
  std::string body;
  bodySample sample;
  std::string error;  // the message's error member, or a decoding failure of ours
};

// Reads a Response message; sets error when it cannot be read. Bodies longer than sampleAbove
// bytes are sampled, not decoded whole.
decodedResponse decodeResponse(std::string_view message, std::size_t sampleAbove = 1 << 20);
