#include "pelorin/stream_answer_head.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "text/strings.h"

namespace {

bool isHopByHop(std::string_view name, const std::vector<std::string_view>& named) {
  static constexpr std::string_view fixed[] = {"Connection", "Keep-Alive",        "TE",
                                               "Trailer",    "Transfer-Encoding", "Upgrade"};
  const auto same = [name](std::string_view n) { return text::equalFold(name, n); };
  if (std::ranges::any_of(fixed, same) || std::ranges::any_of(named, same)) return true;
  return name.size() >= 6 && text::equalFold(name.substr(0, 6), "Proxy-");
}

}  // namespace

protocol::headerFields streamAnswerFields(int status, const net::headFields& fields) {
  std::vector<std::string_view> connection;
  bool chunked = false;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (text::equalFold(fields.name(i), "Connection")) connection.push_back(fields.value(i));
    // Any Transfer-Encoding frames the body by itself; a Content-Length beside it is void.
    if (text::equalFold(fields.name(i), "Transfer-Encoding")) chunked = true;
  }
  const std::vector<std::string_view> named = text::listElements(connection);
  const bool upgraded = status == 101;

  protocol::headerFields kept;
  kept.reserve(fields.size(), fields.textSize());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string_view name = fields.name(i);
    const bool pair = text::equalFold(name, "Upgrade") || text::equalFold(name, "Connection");
    if (upgraded ? !pair && isHopByHop(name, named) : isHopByHop(name, named)) continue;
    if (chunked && text::equalFold(name, "Content-Length")) continue;
    kept.add(name, fields.value(i));
  }
  return kept;
}
