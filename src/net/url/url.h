#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace net {

struct userInfo {
  std::string username;
  std::optional<std::string> password;

  bool operator==(const userInfo&) const = default;
};

// An absolute or relative URL, split the way the tunnel needs it: the path is kept both
// decoded and, where the input spelled it differently from the standard escaping, as typed.
struct url {
  std::string scheme;  // lower case
  std::string opaque;  // "localhost:3000" has scheme "localhost" and this opaque part
  std::optional<userInfo> user;
  std::string host;         // host and port as written, brackets of IPv6 literals included
  std::string path;         // decoded
  std::string rawPath;      // the escaped form as typed, when it differs from escapePath(path)
  bool forceQuery = false;  // a bare "?" ended the URL
  std::string rawQuery;
  std::string fragment;     // decoded
  std::string rawFragment;  // as typed, when it differs from the standard escaping

  // The host without port and brackets.
  std::string hostname() const;
  // The digits after the host's last ":", or "".
  std::string port() const;
  // The path in escaped form: rawPath when it is a valid spelling of path.
  std::string escapedPath() const;
  std::string escapedFragment() const;
  // The URL serialised in canonical form.
  std::string string() const;
  // Like string(), with any password shown as "***".
  std::string redacted() const;

  // Field for field.
  bool operator==(const url&) const = default;
};

// Parses a URL. Failures read `parse "<url>": <reason>`, the URL quoted with any password
// shown as "***".
Result<url> parseURL(std::string_view raw);

// Makes u what parseURL(u.string()) gives, field for field, or fails as that would. A URL
// that plainly comes back as it is (a scheme of letters, a host, path and query that need no
// escaping, no user or fragment) is left alone without the text in between.
Result<void> reparseURL(url& u);

// A URL text as failure texts and the screen show it: the password in its user information
// replaced by "***" ("http://u:***@host/"). Works on any text, also one that parseURL refuses
// or reads without an authority ("u:pw@host:3000"); a text without "@" in the place of user
// information comes back unchanged.
std::string redactPassword(std::string_view text);

// Escapes text for a query component: unreserved bytes stay, a space becomes "+",
// everything else is %XX.
std::string queryEscape(std::string_view s);

// Escapes a decoded path the standard way.
std::string escapePath(std::string_view s);

}  // namespace net
