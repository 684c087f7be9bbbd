// URL parsing, serialising and reference resolution. The input is a URL, optionally followed
// by a line feed and a reference to resolve against it. A parsed URL serialises to a text that
// parses back to the same URL; so does a resolved reference. reparseURL gives what that round
// trip gives, also for the URL with the reference's text set as its path and query, as a
// forwarded request sets them.

#include <string>

#include "chunks.h"
#include "net/url/url.h"
#include "net/url/url_resolve.h"

namespace {

bool unreservedOrEscape(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~' || c == '%' || c == '+';
}

// string() is a fixed point: parsing it again gives the same text. Not for a URL without
// scheme and host whose path starts with "//" (from "%2F/x", or resolved against such a
// base): no text spells that path without it reading as a host. The program never builds
// one: its URLs all have a host.
void roundTrip(const net::url& u) {
  if (u.scheme.empty() && u.host.empty() && u.path.starts_with("//")) return;
  auto text = u.string();
  auto again = net::parseURL(text);
  fuzz::check(again.has_value(), "a serialised URL parses");
  fuzz::check(again->string() == text, "parse(u.string()).string() == u.string()");
  fuzz::check(again->hostname() == u.hostname() && again->port() == u.port(),
              "host name and port survive the round trip");
  auto shown = u.redacted();
  if (u.user && u.user->password) {
    fuzz::check(shown.find(":***@") != std::string::npos, "a password is shown as ***");
  } else {
    fuzz::check(shown == text, "redacting without a password changes nothing");
  }
}

void reparsesAsTheRoundTrip(const net::url& u) {
  auto slow = net::parseURL(u.string());
  net::url fast = u;
  auto ok = net::reparseURL(fast);
  fuzz::check(bool(ok) == bool(slow), "reparseURL fails where the round trip fails");
  if (ok) fuzz::check(fast == *slow, "reparseURL gives the round trip's URL");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto newline = in.find('\n');
  std::string_view raw = in.substr(0, newline);
  std::string_view ref = newline == std::string_view::npos ? "" : in.substr(newline + 1);

  for (char c : net::queryEscape(in)) fuzz::check(unreservedOrEscape(c), "query escape alphabet");
  (void)net::escapePath(in);

  auto u = net::parseURL(raw);
  if (!u) {
    fuzz::check(u.error().text.starts_with("parse "), "a failure names the URL");
    return 0;
  }
  (void)u->escapedPath();
  (void)u->escapedFragment();
  roundTrip(*u);

  reparsesAsTheRoundTrip(*u);
  net::url forwarded = *u;
  auto question = ref.find('?');
  forwarded.path = ref.substr(0, question);
  forwarded.rawPath.clear();
  forwarded.rawQuery = question == std::string_view::npos ? "" : ref.substr(question + 1);
  reparsesAsTheRoundTrip(forwarded);

  auto resolved = net::resolveReference(*u, ref);
  if (resolved) roundTrip(*resolved);
  return 0;
}
