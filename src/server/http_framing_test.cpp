/*
 * Checks the search for the end of a request's head, the routing and refusal of parsed heads, the
 * recognition of other HTTP versions, and Host values. The head cases go through outcome, which
 * feeds a headFinder and turns its answer into a short string; the routing cases build a
 * parsedHead directly and so need no parser. Both tables compare strings, so a route and a
 * refusal's status fit in the same column.
 */
#include "server/http_framing.h"

#include <gtest/gtest.h>

namespace {

using server::headFinder;
using server::parsedHead;

// The outcome of feeding bytes in one piece and byte by byte: "more", "head N+M" (skipped and
// head bytes) or the refusal's status.
std::string outcome(std::string_view bytes, std::size_t step) {
  // A fresh finder for each run, as its state belongs to one request.
  headFinder f;
  // look is given a longer prefix on each pass, not just the new bytes. The min cuts the last step
  // to the input's size, where the loop must end with "more" if nothing was decided.
  for (std::size_t n = std::min(step, bytes.size());; n = std::min(n + step, bytes.size())) {
    auto r = f.look(bytes.substr(0, n));
    if (r) {
      // The outer optional tells whether there is an answer, the inner expected whether it is a
      // head or a refusal.
      if (!r->has_value()) return std::to_string(r->error().status);
      return "head " + std::to_string((*r)->skip) + "+" + std::to_string((*r)->size);
    }
    if (n == bytes.size()) return "more";
  }
}

TEST(ServerHttpFraming, WhereAHeadEnds) {
  // "GET /" and the 16484 letters make 16489 bytes, over the 16448 allowed for a request line, so
  // the 414 comes without a line end.
  const std::string longTarget = "GET /" + std::string(server::maxTarget + 100, 'a');
  // "X: " and 32768 letters make 32771 bytes of fields, 3 over the limit, before the field's line
  // has ended.
  const std::string longField = "GET / HTTP/1.1\r\nX: " + std::string(server::maxFields, 'b');
  struct {
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", "head 0+27"},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\nPOST", "head 0+27"},  // the next one stays
      {"\r\n\r\nGET / HTTP/1.1\r\n\r\n", "head 4+18"},
      {"GET / HTTP/1.1\r\nHost: a\r\n", "more"},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r", "more"},
      {"GET / HTTP/1.1\nHost: a\n\n", "400"},
      {"GET / HTTP/1.1\r\nHost: a\n\r\n", "400"},
      {"GET / HTTP/1.1\r\nHost: a\rX: b\r\n\r\n", "400"},
      {"GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", "400"},  // obs-fold
      {"GET / HTTP/1.1\r\n\tX: a\r\n\r\n", "400"},      // white space before the first field
      {std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 26), "400"},
      {longTarget, "414"},
      {longTarget + " HTTP/1.1\r\n\r\n", "414"},
      {longField, "431"},
      {longField + "\r\n\r\n", "431"},
      {std::string(2000, '\r'), "400"},  // CRs without LFs
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.bytes, c.bytes.size()), c.expected) << c.bytes.substr(0, 60);
    // Feeding single bytes splits the CRLF pairs between calls, so this fails if the finder loses
    // its state from one call to the next.
    EXPECT_EQ(outcome(c.bytes, 1), c.expected) << "bytewise: " << c.bytes.substr(0, 60);
  }
}

parsedHead head(std::string_view target,
                std::vector<std::pair<std::string_view, std::string_view>> fields,
                unsigned version = 11, std::string_view method = "GET") {
  // Version and method come last with defaults, so a case spells them out where they matter.
  return parsedHead{method, target, version, std::move(fields)};
}

TEST(ServerHttpFraming, RoutesAndRefusals) {
  using f = std::vector<std::pair<std::string_view, std::string_view>>;
  // Several cases could be refused on more than one ground, and the status shows which check came
  // first. "identity" with a length gets 400 for having both fields, before its coding is looked
  // at. "chunked, gzip" gets 400 because chunked is not last, while "gzip, chunked" gets 501
  // because its framing is clear but gzip is not accepted.
  struct {
    const char* name;
    parsedHead h;
    std::string expected;  // "host target" or the status
  } cases[] = {
      {"origin form", head("/p?q", f{{"Host", "a.t.example"}}), "a.t.example /p?q"},
      {"absolute form: the target's host wins",
       head("http://B.t.example/p?q", f{{"Host", "a.t.example"}}), "B.t.example /p?q"},
      {"absolute form, https, port, no path", head("HTTPS://b.t.example:8443?x", f{{"Host", "x"}}),
       "b.t.example:8443 /?x"},
      {"absolute form without Host in HTTP/1.0", head("http://b.t.example", f{}, 10),
       "b.t.example /"},
      {"absolute form with a user", head("http://u@b.t.example/", f{{"Host", "x"}}), "400"},
      {"absolute form with a bad host", head("http://b.t.example:x/", f{{"Host", "x"}}), "400"},
      {"OPTIONS *", head("*", f{{"Host", "a"}}, 11, "OPTIONS"), "a *"},
      {"* for GET", head("*", f{{"Host", "a"}}), "400"},
      {"authority form", head("a.t.example:443", f{{"Host", "a"}}, 11, "CONNECT"), "400"},
      {"no Host", head("/", f{}), "400"},
      {"no Host in HTTP/1.0", head("/", f{}, 10), "400"},
      {"two Hosts", head("/", f{{"Host", "a"}, {"host", "a"}}), "400"},
      {"HTTP/2.0", head("/", f{{"Host", "a"}}, 20), "505"},
      {"target over the limit", head("/" + std::string(server::maxTarget, 'x'), f{{"Host", "a"}}),
       "414"},
      {"one Content-Length", head("/", f{{"Host", "a"}, {"Content-Length", "5"}}), "a /"},
      {"equal Content-Lengths",
       head("/", f{{"Host", "a"}, {"Content-Length", "5"}, {"Content-Length", "5"}}), "400"},
      {"a Content-Length list", head("/", f{{"Host", "a"}, {"Content-Length", "5, 5"}}), "400"},
      {"a signed Content-Length", head("/", f{{"Host", "a"}, {"Content-Length", "+5"}}), "400"},
      {"chunked", head("/", f{{"Host", "a"}, {"Transfer-Encoding", "Chunked"}}), "a /"},
      {"final coding not chunked",
       head("/", f{{"Host", "a"}, {"Transfer-Encoding", "chunked, gzip"}}), "400"},
      {"gzip alone", head("/", f{{"Host", "a"}, {"Transfer-Encoding", "gzip"}}), "400"},
      {"identity with a length",
       head("/", f{{"Host", "a"}, {"Transfer-Encoding", "identity"}, {"Content-Length", "3"}}),
       "400"},
      {"chunked with a length",
       head("/", f{{"Host", "a"}, {"Content-Length", "3"}, {"Transfer-Encoding", "chunked"}}),
       "400"},
      {"a coding before chunked",
       head("/", f{{"Host", "a"}, {"Transfer-Encoding", "gzip, chunked"}}), "501"},
      {"split over two fields",
       head("/", f{{"Host", "a"}, {"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}}),
       "501"},
      {"chunked twice", head("/", f{{"Host", "a"}, {"Transfer-Encoding", "chunked, chunked"}}),
       "400"},
      {"Transfer-Encoding in HTTP/1.0",
       head("/", f{{"Host", "a"}, {"Transfer-Encoding", "chunked"}}, 10), "400"},
  };
  for (const auto& c : cases) {
    auto r = server::routeRequest(c.h);
    // The host keeps the case it was sent in: "B.t.example" comes back unchanged.
    const std::string got = r ? r->host + " " + r->target : std::to_string(r.error().status);
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(ServerHttpFraming, OtherVersionsAreTellableFromGarbage) {
  EXPECT_TRUE(server::otherHttpVersion("GET / HTTP/2.0\r\nHost: a\r\n\r\n"));
  // A version need not exist to count as another one; the form "HTTP/d.d" is enough.
  EXPECT_TRUE(server::otherHttpVersion("GET / HTTP/1.2\r\n\r\n"));
  EXPECT_FALSE(server::otherHttpVersion("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_FALSE(server::otherHttpVersion("NOT HTTP AT ALL\r\n\r\n"));
  // Without a space before it, "HTTP/2.0" is part of the target.
  EXPECT_FALSE(server::otherHttpVersion("GET /HTTP/2.0\r\n\r\n"));
}

TEST(ServerHttpFraming, HostValues) {
  // These include the highest port, 65535, a percent-encoded byte and a name with a final dot.
  for (const char* good : {"a.t.example", "A.T.EXAMPLE:80", "a.t.example.", "127.0.0.1:8080",
                           "[::1]", "[2001:db8::1]:443", "a-b_c~d", "x%41y", "a:65535"}) {
    EXPECT_TRUE(server::validHost(good)) << good;
  }
  // "a:" and "[::1]:" fail because a colon must be followed by a port. "a:123456" fails on its
  // length, "a:65536" on its value.
  for (const char* bad :
       {"", ":80", "a/b", "a.t.example/", "a:x", "a:65536", "a:123456", "a:", "a:-1", "a b", "a@b",
        "[::1", "[1.2.3.4]", "[::1]x", "[::1]:", "a\"b", "x%4", "x%zz", "a:80:80"}) {
    EXPECT_FALSE(server::validHost(bad)) << bad;
  }
}

}  // namespace
