#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace server {

// The accepted tokens, each with the subdomains it may hold. Tokens are kept only as SHA-256
// digests and compared in constant time, so neither memory dumps of logs nor timing give
// them away.
class tokenSet {
 public:
  enum class verdict { allowed, badToken, subdomainNotAllowed };

  // File form: one token per line, optionally followed by white space and a subdomain pattern
  // in which "*" stands for any run of characters (no pattern: any subdomain); "#" starts a
  // comment line; blank lines are skipped.
  static Result<tokenSet> parse(std::string_view text);
  static Result<tokenSet> load(const std::string& path);

  // Whether token may hold subdomain (lower case). Takes the same time for every wrong token.
  verdict check(std::string_view token, std::string_view subdomain) const;

  std::size_t size() const { return entries_.size(); }

 private:
  using digest = std::array<unsigned char, 32>;
  struct entry {
    digest token;
    std::string pattern;  // lower case
  };
  static digest hash(std::string_view s);
  std::vector<entry> entries_;
};

// Whether name matches pattern, "*" matching any run of characters (also none).
bool matchPattern(std::string_view pattern, std::string_view name);

}  // namespace server
