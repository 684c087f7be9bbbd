#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "server/visitor_access.h"

namespace server {

// The accepted tokens, each with the subdomains it may hold and who may visit them. Tokens are
// kept only as SHA-256 digests and compared in constant time, so neither memory dumps of logs
// nor timing give them away.
class tokenSet {
 public:
  enum class verdict { allowed, badToken, subdomainNotAllowed };
  using digest = std::array<unsigned char, 32>;

  // File form, one line per token:
  //   TOKEN [PATTERN...] [auth=USER:HASH...] [allow=CIDR[,CIDR...]...]
  // Patterns name the subdomains the token may hold, "*" standing for any run of characters (no
  // pattern: any subdomain). Fields with "=" are options, which no subdomain pattern can hold:
  // auth= adds a user for visitors' basic auth with a crypt(3) hash (yescrypt, bcrypt,
  // sha512-crypt), allow= adds blocks of visitor addresses. "#" starts a comment line; blank
  // lines are skipped.
  static Result<tokenSet> parse(std::string_view text);
  static Result<tokenSet> load(const std::string& path);

  // Whether token may hold subdomain (lower case), and under which visitor rules (nullptr: none)
  // when it may: those of the first line that allows it. Takes the same time for every wrong
  // token.
  struct decision {
    verdict outcome = verdict::badToken;
    std::shared_ptr<const visitorRules> rules;
  };
  decision decide(std::string_view token, std::string_view subdomain) const;
  verdict check(std::string_view token, std::string_view subdomain) const {
    return decide(token, subdomain).outcome;
  }
  // The visitor rules now in force for a tunnel that was let in with the token of this digest;
  // nullopt when no line allows it any more.
  std::optional<std::shared_ptr<const visitorRules>> rulesFor(const digest& token,
                                                              std::string_view subdomain) const;

  std::size_t size() const { return entries_.size(); }

  static digest hash(std::string_view s);

 private:
  struct entry {
    digest token;
    std::vector<std::string> patterns;  // lower case; empty: any subdomain
    std::shared_ptr<const visitorRules> rules;
  };
  std::vector<entry> entries_;
};

// Whether name matches pattern, "*" matching any run of characters (also none).
bool matchPattern(std::string_view pattern, std::string_view name);

}  // namespace server
