// The stream extension's frame decoder on arbitrary binary messages: what it accepts lies
// inside the message, keeps every limit, and encodes back to the very same bytes.

#include <string>
#include <variant>

#include "chunks.h"
#include "protocol/stream_frames.h"

namespace {

namespace st = protocol::stream;

// Compares addresses, not text, so a copy with equal bytes stored elsewhere fails. An empty part
// passes wherever it points, as an empty view need not point into the message.
bool inside(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

// Checks the limits of whichever frame kind f holds, then encodes it. Reset is taken as the last
// kind left: std::get would throw on a kind added to the variant but not handled above.
std::string reencode(const st::frame& f) {
  if (auto* h = std::get_if<st::headFrame>(&f)) {
    fuzz::check(!h->head.empty() && h->head.size() <= st::maxHeadText, "heads keep their limit");
    fuzz::check(h->body.size() <= st::maxPiece, "pieces keep their limit");
    auto out = st::encodeHead(h->stream, h->end, h->head, h->body);
    fuzz::check(out.has_value(), "a decoded head encodes");
    return *out;
  }
  if (auto* d = std::get_if<st::dataFrame>(&f)) {
    fuzz::check(d->body.size() <= st::maxPiece, "pieces keep their limit");
    // An empty piece carries nothing but the end mark, so without that mark it must have been
    // refused.
    fuzz::check(d->end || !d->body.empty(), "an empty piece ends its direction");
    return st::encodeData(d->stream, d->end, d->body);
  }
  if (auto* c = std::get_if<st::creditFrame>(&f)) {
    fuzz::check(c->increment >= 1 && c->increment <= st::maxCredit, "grants keep their range");
    auto out = st::encodeCredit(c->stream, c->increment);
    // The encoded bytes live in the local out, so they are copied into a string before it goes
    // away.
    return std::string(out.data(), out.size());
  }
  auto& r = std::get<st::resetFrame>(f);
  fuzz::check(r.code != 0 && r.reason.size() <= st::maxResetReason, "resets keep their limits");
  return st::encodeReset(r.stream, static_cast<st::resetCode>(r.code), r.reason);
}

// Compiles only while every frame kind has a stream member of one common type.
std::uint32_t streamOf(const st::frame& f) {
  return std::visit([](const auto& x) { return x.stream; }, f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto f = st::decodeFrame(in);
  if (!f) {
    fuzz::check(f.error().text.starts_with("stream frame: "), "a failure says what failed");
    fuzz::check(f.error().text.size() < 200, "and says it briefly");
    return 0;
  }
  fuzz::check(streamOf(*f) != 0, "stream 0 is never accepted");
  if (auto* h = std::get_if<st::headFrame>(&*f))
    fuzz::check(inside(h->head, in) && inside(h->body, in), "views point into the message");
  if (auto* d = std::get_if<st::dataFrame>(&*f))
    fuzz::check(inside(d->body, in), "views point into the message");
  // Comparing bytes is stricter than decoding again and comparing fields: if the decoder ignored a
  // stray bit or trailing bytes, the encoder could not reproduce them and this would fail.
  fuzz::check(reencode(*f) == in, "a frame encodes back to its bytes");
  return 0;
}
