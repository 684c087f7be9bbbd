// The HTTP/1.x answer framer fed what a local app may send on a connection: the answer, its
// framing and where it ends are the same whether the bytes come at once, in pieces, or with
// the body read straight into its room.

#include <algorithm>
#include <string>

#include "chunks.h"
#include "net/http/http1_reader.h"

namespace {

struct outcome {
  bool ended;
  net::transferEnd::kind how;
  std::string cause;
  int status;
  net::headerMap header;
  std::string body;
  bool reusable;
  std::size_t used;

  bool operator==(const outcome&) const = default;
};

enum class way { whole, pieces, inPlace };

outcome read(std::string_view in, bool isHead, way w) {
  net::answerReader answer(false, isHead);
  net::http1Reader reader(answer, isHead);
  std::size_t used = 0;
  if (w == way::whole) {
    used = reader.feed(in);
  } else {
    for (auto piece : fuzz::pieces(in)) {
      if (reader.ended()) break;
      if (w == way::inPlace) {
        auto room = reader.bodyRoom(1, piece.size());
        std::copy_n(piece.data(), room.size(), room.data());
        reader.bodyRoomFilled(room, room.size());
        used += room.size();
        piece.remove_prefix(room.size());
      }
      if (!reader.ended()) used += reader.feed(piece);
    }
  }
  const bool ended = reader.ended();
  if (!ended) reader.connectionEnded();
  fuzz::check(reader.ended(), "the connection's end ends the answer");
  std::string cause = reader.outcome().cause;
  // How far a head too large got depends on the pieces it came in.
  if (cause.starts_with("Too large response headers")) cause.resize(cause.find(':'));
  return {ended,         reader.outcome().how, cause, answer.status(), answer.fields().toMap(),
          answer.body(), reader.reusable(),    used};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (bool isHead : {false, true}) {
    auto whole = read(in, isHead, way::whole);
    fuzz::check(whole.used <= in.size(), "no more is used than given");
    fuzz::check(whole == read(in, isHead, way::pieces), "the answer does not depend on the reads");
    fuzz::check(whole == read(in, isHead, way::inPlace),
                "a body read in place is the body read piece by piece");
  }
  return 0;
}
