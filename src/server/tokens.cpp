/*
 * Reads the accepted tokens and decides whether a token may use a subdomain. load passes the
 * file's text to parse, which turns each line that is neither blank nor a comment into an entry of
 * token digest and lower-case pattern; the token text is not kept. check hashes the offered token,
 * compares it with the entries and asks matchPattern about the subdomain.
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

bool isBlank(char c) {
  // Counting "\r" as blank lets files with CRLF line ends parse the same way.
  return c == ' ' || c == '\t' || c == '\r';
}

std::string_view trimBlank(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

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
    ++lineNo;
    auto end = text.find('\n');
    std::string_view line = trimBlank(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    std::size_t split = 0;
    while (split < line.size() && !isBlank(line[split])) ++split;
    std::string_view token = line.substr(0, split);
    std::string_view pattern = trimBlank(line.substr(split));
    if (pattern.empty()) pattern = "*";
    // The line is never quoted back: it holds a secret.
    for (char c : pattern) {
      // The pattern is already trimmed, so a blank inside it means a third field, as in "tok a b".
      if (isBlank(c)) return fail("line " + std::to_string(lineNo) + ": more than two fields");
    }
    entry e{hash(token), std::string(pattern)};
    for (char& c : e.pattern)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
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
  content << in.rdbuf();
  auto set = parse(content.str());
  if (!set) return fail("tokens file " + text::quote(path) + ", " + set.error().text);
  return set;
}

tokenSet::verdict tokenSet::check(std::string_view token, std::string_view subdomain) const {
  const digest given = hash(token);
  bool known = false, allowed = false;
  for (const auto& e : entries_) {
    // Every entry is compared, so the time taken does not depend on where a match is.
    const bool same = CRYPTO_memcmp(given.data(), e.token.data(), given.size()) == 0;
    known |= same;
    // A token may stand on several lines, and its patterns add up: with "a*" on one and "b" on
    // another, both "abc" and "b" are allowed.
    allowed |= same && matchPattern(e.pattern, subdomain);
  }
  if (!known) return verdict::badToken;
  return allowed ? verdict::allowed : verdict::subdomainNotAllowed;
}

bool matchPattern(std::string_view pattern, std::string_view name) {
  // Greedy matching with one backtrack point: linear for patterns with "*".
  std::size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last "*" takes one more character and matching resumes after it. For
      // "a*c" and "abcc", it first takes "b", then "bc", and the final "c" matches.
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The name is used up here, so anything left in the pattern means no match.
  return p == pattern.size();
}

}  // namespace server
