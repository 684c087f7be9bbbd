/*
 * Runs a table of answer heads through streamAnswerFields, each row giving a status, the fields
 * the app sent and the fields that may go on to the server. The result is turned into a map from
 * name to values and compared as a whole with the row's map.
 */
#include "pelorin/stream_answer_head.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using fieldList = std::vector<std::pair<std::string, std::string>>;

// Adds the pairs one by one, so a repeated name stays repeated and its values stay in order.
net::headFields fieldsOf(const fieldList& list) {
  net::headFields f;
  for (const auto& [name, value] : list) f.add(name, value);
  return f;
}

TEST(StreamAnswerHead, HopByHopFieldsStayWithTheAppsConnection) {
  struct testCase {
    const char* what;
    int status;
    fieldList in;
    // The complete result: a field that should have been dropped fails the row just as a missing
    // one does.
    protocol::HeaderMap want;
  };
  // X-Other goes although Connection writes it x-other and in its second value, so names match in
  // any case. Content-Length stays in the first row and goes in the chunked one.
  const testCase cases[] = {
      {"end-to-end fields pass, repeated ones in order",
       200,
       {{"Content-Type", "text/plain"},
        {"Set-Cookie", "a=1"},
        {"Set-Cookie", "b=2"},
        {"Location", "/home"},
        {"Content-Encoding", "gzip"},
        {"Content-Length", "12"}},
       {{"Content-Encoding", {"gzip"}},
        {"Content-Length", {"12"}},
        {"Content-Type", {"text/plain"}},
        {"Location", {"/home"}},
        {"Set-Cookie", {"a=1", "b=2"}}}},
      {"the fixed hop-by-hop set and every Proxy- field",
       200,
       {{"Connection", "keep-alive"},
        {"Keep-Alive", "timeout=5"},
        {"TE", "trailers"},
        {"Trailer", "X-Sum"},
        {"Upgrade", "h2c"},
        {"Proxy-Authenticate", "Basic"},
        {"Proxy-Connection", "close"},
        {"Vary", "Accept"}},
       {{"Vary", {"Accept"}}}},
      {"fields the Connection header names, over several values",
       200,
       {{"Connection", "X-Hop, close"},
        {"Connection", "x-other"},
        {"X-Hop", "1"},
        {"X-Other", "2"},
        {"X-Kept", "3"}},
       {{"X-Kept", {"3"}}}},
      {"a chunked answer goes without Transfer-Encoding and Content-Length",
       200,
       {{"Transfer-Encoding", "chunked"}, {"Content-Length", "5"}, {"Content-Type", "a/b"}},
       {{"Content-Type", {"a/b"}}}},
      {"a 101 keeps the upgrade pair, not what else Connection names",
       101,
       {{"Upgrade", "websocket"},
        {"Connection", "Upgrade, X-Hop"},
        {"X-Hop", "1"},
        {"Keep-Alive", "timeout=5"},
        {"Sec-Websocket-Accept", "abc="}},
       {{"Connection", {"Upgrade, X-Hop"}},
        {"Sec-Websocket-Accept", {"abc="}},
        {"Upgrade", {"websocket"}}}},
      {"a 204 without body fields", 204, {}, {}},
  };
  for (const auto& c : cases) {
    // Expects rather than asserts, so that the rows after a failed one still run.
    EXPECT_EQ(streamAnswerFields(c.status, fieldsOf(c.in)).toMap(), c.want) << c.what;
  }
}

}  // namespace
