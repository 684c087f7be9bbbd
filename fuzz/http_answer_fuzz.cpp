// The HTTP answer reader fed what a local app may send: head lines up to the blank line, then
// body pieces. The body is the same however it arrives, and the head's fields written as a
// message's JSON are the text their map gives.

#include <string>

#include "chunks.h"
#include "net/http/http_answer.h"
#include "protocol/messages.h"

namespace {

struct outcome {
  bool headDone;
  bool follow;
  int status;
  net::headerMap header;
  std::string body;
  bool bodyOK;

  bool operator==(const outcome&) const = default;
};

outcome read(std::string_view in, bool addedGzip, bool isHead, bool piecewise) {
  net::answerReader a(addedGzip, isHead);
  while (!a.headDone() && !in.empty()) {
    auto eol = in.find('\n');
    auto line = in.substr(0, eol == std::string_view::npos ? in.size() : eol + 1);
    a.headerLine(line);
    in.remove_prefix(line.size());
  }
  bool ok = true;
  if (piecewise) {
    for (auto piece : fuzz::pieces(in)) {
      if (!(ok = a.bodyPiece(piece))) break;
    }
  } else if (!in.empty()) {
    ok = a.bodyPiece(in);
  }
  auto header = a.fields().toMap();
  fuzz::check(!header.contains("Transfer-Encoding") || !a.headDone(),
              "Transfer-Encoding is removed");
  // Copied field by field into a Response's header, as the forwarder does.
  protocol::headerFields copied;
  for (std::size_t i = 0; i < a.fields().size(); ++i)
    copied.add(a.fields().name(i), a.fields().value(i));
  std::string direct, viaMap;
  copied.appendJSON(direct);
  protocol::appendHeader(viaMap, header);
  fuzz::check(direct == viaMap, "the fields' JSON is the map's");
  return {a.headDone(), a.follow(), a.status(), std::move(header), a.body(), ok};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (bool isHead : {false, true}) {
    fuzz::check(read(in, false, isHead, false) == read(in, false, isHead, true),
                "a plain body does not depend on the read sizes");
  }
  fuzz::check(read(in, true, false, false) == read(in, true, false, true),
              "a gzip body does not depend on the read sizes");
  return 0;
}
