#include "net/url/url.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// reparseURL must give what the round trip through the text gives, failures included.
void expectSameAsRoundTrip(const net::url& u) {
  auto slow = net::parseURL(u.string());
  net::url back = u;
  auto fast = net::reparseURL(back);
  ASSERT_EQ(bool(fast), bool(slow)) << u.string();
  if (slow) {
    EXPECT_TRUE(back == *slow) << u.string() << " read back as " << back.string();
  } else {
    EXPECT_EQ(fast.error().text, slow.error().text);
  }
}

TEST(URL, ParseAndSerialise) {
  const struct {
    std::string in, scheme, host, path, serialised;
  } cases[] = {
      {"http://127.0.0.1:3000", "http", "127.0.0.1:3000", "", "http://127.0.0.1:3000"},
      {"HTTP://Example.com/a%20b/", "http", "Example.com", "/a b/", "http://Example.com/a%20b/"},
      {"http://h/a%2fb", "http", "h", "/a/b", "http://h/a%2fb"},  // the typed escape is kept
      {"http://h/a b", "http", "h", "/a b", "http://h/a%20b"},
      {"http://:8080", "http", ":8080", "", "http://:8080"},
      {"https://[::1]:8443/x", "https", "[::1]:8443", "/x", "https://[::1]:8443/x"},
      {"http://u:p%40ss@h:1/", "http", "h:1", "/", "http://u:p%40ss@h:1/"},
      {"http://h/p?", "http", "h", "/p", "http://h/p?"},
      {"http://h/p?a=1&b=%2F#frag", "http", "h", "/p", "http://h/p?a=1&b=%2F#frag"},
      {"localhost:5173", "localhost", "", "", "localhost:5173"},  // an opaque URL, no host
      {"ftp2://x", "ftp2", "x", "", "ftp2://x"},
      {"http://h/\xc3\xa9", "http", "h", "/\xc3\xa9", "http://h/%C3%A9"},
  };
  for (const auto& c : cases) {
    auto u = net::parseURL(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error().text;
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->string(), c.serialised) << c.in;
  }
}

TEST(URL, ParseErrors) {
  const struct {
    std::string in, error;
  } cases[] = {
      {"http://127.0.0.1:+3000",
       R"(parse "http://127.0.0.1:+3000": invalid port ":+3000" after host)"},
      {"127.0.0.1:3000",
       R"(parse "127.0.0.1:3000": first path segment in URL cannot contain colon)"},
      {":x", R"(parse ":x": missing protocol scheme)"},
      {"http://h/a\nb", R"(parse "http://h/a\nb": net/url: invalid control character in URL)"},
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/p?q#%z", R"(parse "http://h/p?q#%z": invalid URL escape "%z")"},
      {"http://u:secret@h/%", R"(parse "http://u:***@h/%": invalid URL escape "%")"},
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
      {"http://h st/", R"(parse "http://h st/": invalid character " " in host name)"},
  };
  for (const auto& c : cases) {
    auto u = net::parseURL(c.in);
    ASSERT_FALSE(u) << c.in;
    EXPECT_EQ(u.error().text, c.error);
  }
}

TEST(URL, HostnamePortAndRedaction) {
  auto u = net::parseURL("wss://user:pw@[::1]:7443/base");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->hostname(), "::1");
  EXPECT_EQ(u->port(), "7443");
  EXPECT_EQ(u->redacted(), "wss://user:***@[::1]:7443/base");
  auto v = net::parseURL("ws://example.com/x");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->hostname(), "example.com");
  EXPECT_EQ(v->port(), "");
}

TEST(URL, RedactPasswordInAnyText) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"http://user:pa55word@127.0.0.1:3000/x", "http://user:***@127.0.0.1:3000/x"},
      {"http://user:@h/", "http://user:***@h/"},
      {"https://u:p%40ss:w@h/a@b?c@d#e@f", "https://u:***@h/a@b?c@d#e@f"},
      {"http://a:b@c:d@h", "http://a:***@h"},  // the last "@" ends the user information
      {"//u:p@h/x", "//u:***@h/x"},
      {"u:secret@127.0.0.1:3000", "u:***@127.0.0.1:3000"},
      {"http://u:s3cret@127.0.0.1:+3000", "http://u:***@127.0.0.1:+3000"},
      {"http://user@h/", "http://user@h/"},
      {"http://h/users/@me:1", "http://h/users/@me:1"},
      {"http://h:3000/p?x=a:b@c", "http://h:3000/p?x=a:b@c"},
      {"127.0.0.1:3000", "127.0.0.1:3000"},
      {"localhost:3000", "localhost:3000"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(net::redactPassword(c.in), c.out) << c.in;
  // On a parsed URL it agrees with the serialiser's own redaction.
  auto u = net::parseURL("http://us%3Aer:p%2Fw@[::1]:8/a@b");
  ASSERT_TRUE(u);
  EXPECT_EQ(net::redactPassword(u->string()), u->redacted());
}

TEST(URL, ReparseGivesTheRoundTrip) {
  // URLs as parsed, then changed the way a forwarded request changes them: path and query set
  // from outside text, the typed path dropped.
  const struct {
    std::string base, path, query;
  } cases[] = {
      {"http://127.0.0.1:3000", "/1k.bin", ""},
      {"http://127.0.0.1:3000", "", "a=1"},
      {"http://127.0.0.1:3000", "x", ""},  // written with a "/" before it
      {"http://127.0.0.1:3000", "//x", ""},
      {"http://h/base", "/base/a b", "q"},
      {"http://h", "/a%2Fb", ""},
      {"http://h", "/a?b", ""},
      {"http://h", "/a#b", ""},
      {"http://h", "/\xc3\xa9", ""},
      {"http://h", "/p", "a#b"},
      {"http://h", "/p", "a\nb"},
      {"http://h", "/p", "a?b?"},
      {"http://h", "/p", "%zz"},
      {"http://h", "/@:;=,$&+", "x=@:/?"},
      {"https://[::1]:8443", "/x", ""},
      {"http://[fe80::1%25en0]:8080", "/x", ""},
      {"http://u:p@h:1", "/x", ""},
      {"http://h/p#frag", "/p", ""},
      {"http://h/p?", "/p", ""},
      {"http://h/p?", "/p", "q"},
      {"localhost:3000", "/x", ""},
      {"HTTP://H:80", "/x", ""},
  };
  for (const auto& c : cases) {
    auto u = net::parseURL(c.base);
    ASSERT_TRUE(u) << c.base;
    u->path = c.path;
    u->rawPath.clear();
    u->rawQuery = c.query;
    expectSameAsRoundTrip(*u);
  }
  // Hand-made ones the parser would never give.
  for (std::string host : {"h:x", "h:1:2", "[::1", "h/x", "h?x", "h@x", "h x", ""}) {
    net::url u;
    u.scheme = "http";
    u.host = host;
    u.path = "/";
    expectSameAsRoundTrip(u);
  }
  // Paths and queries drawn from the bytes that each rule turns on.
  const std::string alphabet = "a/%?#@:; +*!~-._2F\x01\x7f\xc3";
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    auto u = net::parseURL(i % 2 ? "http://127.0.0.1:3000" : "https://[::1]:8443/base");
    ASSERT_TRUE(u);
    auto draw = [&](std::size_t most) {
      std::string s;
      for (std::size_t n = rng() % (most + 1); n > 0; --n) s += alphabet[rng() % alphabet.size()];
      return s;
    };
    u->path = (rng() % 4 ? "/" : "") + draw(6);
    u->rawPath.clear();
    u->rawQuery = rng() % 2 ? draw(4) : "";
    expectSameAsRoundTrip(*u);
  }
}

TEST(URL, QueryEscape) {
  EXPECT_EQ(net::queryEscape("a b&c/d\xc3\xa9-._~"), "a+b%26c%2Fd%C3%A9-._~");
  EXPECT_EQ(net::queryEscape(""), "");
  EXPECT_EQ(net::escapePath("/a b/c%41?#"), "/a%20b/c%2541%3F%23");
}

}  // namespace
