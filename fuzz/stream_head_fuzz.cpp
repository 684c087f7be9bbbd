// The stream extension's JSON decoders (request head, answer head, hello) on arbitrary text:
// they never misbehave, and what one accepts encodes to a text it accepts again as the same.

#include <string>

#include "chunks.h"
#include "protocol/stream_heads.h"

namespace {

namespace st = protocol::stream;

// what is the whole prefix, colon and space included, and the text must go on after it: for
// "hello: ", 7 characters, a message has 8 to 399.
void checkFailure(const Error& e, std::string_view what) {
  fuzz::check(e.text.starts_with(what) && e.text.size() > what.size(), "a failure says why");
  fuzz::check(e.text.size() < 400, "and says it briefly");
}

// A name without values counts as one line, so {A: [x, y], B: []} gives 3. Counted as 0, such
// names could pile up without ever reaching the limit.
std::size_t fieldLines(const protocol::HeaderMap& h) {
  std::size_t n = 0;
  for (const auto& [name, values] : h) n += values.empty() ? 1 : values.size();
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto req = st::decodeRequestHead(in)) {
    fuzz::check(fieldLines(req->Header) <= st::maxHeadFields, "field lines stay bounded");
    // The round trip is judged by the decoded fields, not by the text, since the same JSON value
    // can be spelled with other spacing or escapes.
    auto again = st::decodeRequestHead(st::encodeRequestHead(*req));
    // Has to come before the comparison below, which dereferences again; a failed check aborts the
    // run.
    fuzz::check(again.has_value(), "an encoded request head decodes");
    fuzz::check(again->Method == req->Method && again->Scheme == req->Scheme &&
                    again->Host == req->Host && again->Path == req->Path &&
                    again->Header == req->Header,
                "to the same fields");
  } else {
    checkFailure(req.error(), "request head: ");
  }

  if (auto answer = st::decodeAnswerHead(in)) {
    fuzz::check(fieldLines(answer->Header) <= st::maxHeadFields, "field lines stay bounded");
    auto again = st::decodeAnswerHead(st::encodeAnswerHead(*answer));
    fuzz::check(again.has_value(), "an encoded answer head decodes");
    fuzz::check(again->Status == answer->Status && again->Header == answer->Header,
                "to the same fields");
  } else {
    checkFailure(answer.error(), "answer head: ");
  }

  // None of the three decoders returns early on failure, so each input reaches all of them, and a
  // refusal by one still has its error text checked.
  if (auto hello = st::decodeHello(in)) {
    fuzz::check(hello->Extensions.size() <= st::maxExtensions, "extension lists stay bounded");
    auto again = st::decodeHello(st::encodeHello(*hello));
    fuzz::check(again.has_value(), "an encoded hello decodes");
    fuzz::check(again->Extensions == hello->Extensions && again->Window == hello->Window,
                "to the same fields");
  } else {
    checkFailure(hello.error(), "hello: ");
  }
  return 0;
}
