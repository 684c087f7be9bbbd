/*
 * Checks how the visitor, the X-Forwarded-For for the app and the scheme are worked out from a
 * peer and its forwarding headers. A table runs requests against one list of trusted proxies, and
 * single checks then cover connections over the server's own TLS.
 */
#include "server/forwarded.h"

#include <gtest/gtest.h>

namespace {

TEST(ServerForwarded, TheVisitorIsTheRightMostUntrustedAddress) {
  // ::1 is left out, so the last case has a peer that is loopback but not trusted.
  const auto trusted = *server::parseCidrList("127.0.0.1,10.0.0.0/8");
  struct {
    const char* name;
    const char* peer;
    std::vector<std::string_view> forwardedFor, proto;
    const char* visitor;
    const char* forApp;
    const char* scheme;
  } cases[] = {
      {"untrusted peer: its claim is passed on, not believed",
       "203.0.113.5",
       {"198.51.100.1"},
       {"https"},
       "203.0.113.5",
       "198.51.100.1, 203.0.113.5",
       "http"},
      {"untrusted peer without a claim",
       "203.0.113.5",
       {},
       {},
       "203.0.113.5",
       "203.0.113.5",
       "http"},
      {"trusted proxy",
       "127.0.0.1",
       {"198.51.100.1"},
       {"https"},
       "198.51.100.1",
       "198.51.100.1",
       "https"},
      {"what the visitor claimed stays, left of it",
       "127.0.0.1",
       {"6.6.6.6, 198.51.100.1"},
       {},
       "198.51.100.1",
       "6.6.6.6, 198.51.100.1",
       "http"},
      {"a chain of trusted proxies, over several fields",
       "127.0.0.1",
       {"6.6.6.6", "198.51.100.1,10.1.2.3", "10.9.9.9"},
       {"https"},
       "198.51.100.1",
       "6.6.6.6, 198.51.100.1",
       "https"},
      {"all trusted: the left-most",
       "127.0.0.1",
       {"10.0.0.2, 10.0.0.3"},
       {},
       "10.0.0.2",
       "10.0.0.2",
       "http"},
      {"no header from a trusted proxy: the proxy itself",
       "10.0.0.9",
       {},
       {},
       "10.0.0.9",
       "10.0.0.9",
       "http"},
      {"garbage ends the walk at the hop that wrote it",
       "127.0.0.1",
       {"198.51.100.1, unknown, 10.0.0.4"},
       {},
       "10.0.0.4",
       "198.51.100.1, unknown, 10.0.0.4",
       "http"},
      {"addresses with ports and brackets",
       "127.0.0.1",
       {"[2001:db8::7]:443"},
       {},
       "2001:db8::7",
       "2001:db8::7",
       "http"},
      {"IPv4 with a port", "127.0.0.1", {"192.0.2.1:5123"}, {}, "192.0.2.1", "192.0.2.1", "http"},
      {"a v4-mapped peer is its IPv4 address",
       "::ffff:127.0.0.1",
       {"192.0.2.1"},
       {},
       "192.0.2.1",
       "192.0.2.1",
       "http"},
      {"loopback but untrusted: Proto believed as before, the address not",
       "::1",
       {"192.0.2.1"},
       {"https"},
       "::1",
       "192.0.2.1, ::1",
       "https"},
  };
  for (const auto& c : cases) {
    auto o = server::originOf(c.peer, c.forwardedFor, c.proto, trusted);
    // A missing visitor must stop the test here, as its text is read below.
    ASSERT_TRUE(o.visitor) << c.name;
    EXPECT_EQ(o.visitorText, c.visitor) << c.name;
    EXPECT_EQ(o.visitor->text(), c.visitor) << c.name;
    EXPECT_EQ(o.forwardedFor, c.forApp) << c.name;
    EXPECT_EQ(o.scheme, c.scheme) << c.name;
  }
  // Over the server's own TLS the scheme is https, whatever a visitor claims; a trusted proxy
  // still tells the scheme its visitor used.
  EXPECT_EQ(server::originOf("203.0.113.5", {}, {"http"}, trusted, true).scheme, "https");
  // The trusted list is empty here, so the scheme comes from the connection itself.
  EXPECT_EQ(server::originOf("127.0.0.1", {}, {}, {}, true).scheme, "https");
  // The trusted proxy's "http" wins over the TLS between it and this server.
  EXPECT_EQ(server::originOf("127.0.0.1", {}, {"http"}, trusted, true).scheme, "http");
  // A trusted proxy that sends no X-Forwarded-Proto leaves the connection's own scheme in place.
  EXPECT_EQ(server::originOf("10.0.0.9", {}, {}, trusted, true).scheme, "https");
}

}  // namespace
