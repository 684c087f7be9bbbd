#include "net/url.h"

#include <gtest/gtest.h>

namespace {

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

TEST(URL, QueryEscape) {
  EXPECT_EQ(net::queryEscape("a b&c/d\xc3\xa9-._~"), "a+b%26c%2Fd%C3%A9-._~");
  EXPECT_EQ(net::queryEscape(""), "");
  EXPECT_EQ(net::escapePath("/a b/c%41?#"), "/a%20b/c%2541%3F%23");
}

}  // namespace
