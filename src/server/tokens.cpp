/*
 * Turns the tokens file into a list of entries and answers from it whether a token may hold a
 * subdomain. load() reads the file and parse() cuts it into lines and blank-separated fields,
 * stopping at the first bad option. decide() and rulesFor() both take the first entry that fits
 * token and subdomain, so the order of lines matters and one token may stand on several.
 */
#include "server/tokens.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "text/quote.h"

namespace server {

namespace {

// Counting "\r" as a blank lets files with CRLF line ends parse; "\n" never gets here, as parse()
// splits on it.
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}

std::string_view trimBlank(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The fields are views into line and live no longer than its text. A run of blanks gives no empty
// field.
std::vector<std::string_view> splitBlank(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isBlank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !isBlank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool matchesAny(const std::vector<std::string>& patterns, std::string_view subdomain) {
  if (patterns.empty()) return true;
  for (const auto& p : patterns)
    if (matchPattern(p, subdomain)) return true;
  return false;
}

// One option field of a line into rules. The token is never quoted back: it is a secret, and
// so, loosely, is a hash.
Result<void> addOption(std::string_view field, visitorRules& rules) {
  // Splits at the first "=", so a value may hold more of them: "allow=a=b" has the value "a=b".
  // parse() passes only fields that have one.
  const auto eq = field.find('=');
  const auto key = field.substr(0, eq);
  const auto value = field.substr(eq + 1);
  if (key == "auth") {
    // A basic-auth user name cannot hold ":"; crypt hashes hold "$" but never ":".
    const auto colon = value.find(':');
    if (colon == std::string_view::npos || colon == 0) return fail("auth= wants USER:HASH");
    const auto name = value.substr(0, colon);
    // rules starts afresh for each line, so the same user may appear under different tokens.
    for (const auto& u : rules.users)
      if (u.name == name) return fail("user " + text::quote(name) + " given twice");
    if (auto why = unusableHash(value.substr(colon + 1)))
      return fail("auth= for user " + text::quote(name) + ": " + *why);
    rules.users.push_back({std::string(name), std::string(value.substr(colon + 1))});
    return {};
  }
  if (key == "allow") {
    auto blocks = parseCidrList(value);
    if (!blocks) return fail("allow=: " + blocks.error().text);
    if (blocks->empty()) return fail("allow= wants CIDR[,CIDR...]");
    // Repeated allow= fields add up rather than replace each other.
    rules.allow.insert(rules.allow.end(), blocks->begin(), blocks->end());
    return {};
  }
  return fail("unknown option " + text::quote(std::string(key) + "=") + " (auth=, allow=)");
}

}  // namespace

// Used for the tokens in the file and for those presented, so that the two can be compared.
tokenSet::digest tokenSet::hash(std::string_view s) {
  digest d{};
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

Result<tokenSet> tokenSet::parse(std::string_view text) {
  tokenSet set;
  int lineNo = 0;
  while (!text.empty()) {
    // Counted before blank and comment lines are skipped, so the number in an error is the line's
    // place in the file.
    ++lineNo;
    auto end = text.find('\n');
    std::string_view line = trimBlank(text.substr(0, end));
    // A last line without "\n" needs its own case: npos + 1 wraps to 0 and would start the same
    // text again.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    const auto fields = splitBlank(line);
    entry e{hash(fields.front()), {}, nullptr};
    visitorRules rules;
    for (std::size_t i = 1; i < fields.size(); ++i) {
      if (fields[i].find('=') == std::string_view::npos) {
        std::string pattern(fields[i]);
        // Subdomains are compared in lower case, so "Dev-*" is stored as "dev-*".
        for (char& c : pattern)
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        e.patterns.push_back(std::move(pattern));
      } else if (auto added = addOption(fields[i], rules); !added) {
        return fail("line " + std::to_string(lineNo) + ": " + added.error().text);
      }
    }
    // A line without options keeps a null pointer, which stands for no rules.
    if (!rules.users.empty() || !rules.allow.empty())
      e.rules = std::make_shared<const visitorRules>(std::move(rules));
    set.entries_.push_back(std::move(e));
  }
  return set;
}

Result<tokenSet> tokenSet::load(const std::string& path) {
  std::ifstream in(path);
  if (!in)
    return fail("cannot read tokens file " + text::quote(path) + ": " +
                std::generic_category().message(errno));
  std::ostringstream content;
  // An empty file leaves content empty, and parse() then gives a set that accepts no token.
  content << in.rdbuf();
  auto set = parse(content.str());
  if (!set) return fail("tokens file " + text::quote(path) + ", " + set.error().text);
  return set;
}

tokenSet::decision tokenSet::decide(std::string_view token, std::string_view subdomain) const {
  const digest given = hash(token);
  bool known = false;
  decision d;
  for (const auto& e : entries_) {
    // Every entry is compared, so the time taken does not depend on where a match is.
    const bool same = CRYPTO_memcmp(given.data(), e.token.data(), given.size()) == 0;
    known |= same;
    // The first fitting line settles the rules. With lines "T a-*" and "T b-*", token T asking for
    // "b-1" is only known after the first and allowed by the second; asking for "c" it stays known
    // but not allowed.
    if (same && d.outcome != verdict::allowed && matchesAny(e.patterns, subdomain)) {
      d.outcome = verdict::allowed;
      d.rules = e.rules;
    }
  }
  if (!known)
    d.outcome = verdict::badToken;
  else if (d.outcome != verdict::allowed)
    d.outcome = verdict::subdomainNotAllowed;
  return d;
}

std::optional<std::shared_ptr<const visitorRules>> tokenSet::rulesFor(
    const digest& token, std::string_view subdomain) const {
  // The same first-fit order as decide(). A null pointer in the result means allowed without
  // rules, unlike nullopt.
  for (const auto& e : entries_)
    if (e.token == token && matchesAny(e.patterns, subdomain)) return e.rules;
  return std::nullopt;
}

bool matchPattern(std::string_view pattern, std::string_view name) {
  // Greedy matching with one backtrack point: linear for patterns with "*".
  std::size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // The star first takes nothing; mark remembers where its run began.
      star = p++;
      mark = n;
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      // Lets the last star take one more character and tries again after it. For "a*c" and "abcc",
      // mark goes from 1 to 2 to 3, where the final "c" fits.
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Once the name is used up, only stars may be left: "a*" matches "a", "a*b" does not.
  return p == pattern.size();
}

}  // namespace server
