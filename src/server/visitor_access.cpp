#include "server/visitor_access.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "text/base64.h"
#include "text/strings.h"

namespace server {

namespace {

// The schemes mkpasswd and htpasswd -B write that are still considered strong.
constexpr std::string_view strongSchemes[] = {"$y$", "$2b$", "$2y$", "$6$"};

// crypt(3) of phrase with the settings (and salt) of hash; empty when crypt refuses.
std::string cryptWith(const std::string& phrase, const std::string& hash) {
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(phrase.c_str(), hash.c_str(), data.get(), sizeof *data);
  // Failures give nullptr or a string starting with "*", which no valid hash does.
  if (!out || out[0] == '*') return {};
  return out;
}

}  // namespace

std::optional<std::string> unusableHash(std::string_view hash) {
  if (!hash.starts_with('$'))
    return "this is not a password hash (clear passwords are refused: make a hash with "
           "mkpasswd or htpasswd -B)";
  bool known = false;
  for (auto s : strongSchemes) known |= hash.starts_with(s);
  if (!known)
    return "unknown hash scheme (use yescrypt \"$y$\", bcrypt \"$2b$\"/\"$2y$\" or "
           "sha512-crypt \"$6$\")";
  const std::string h(hash);
  if (crypt_checksalt(h.c_str()) != CRYPT_SALT_OK) return "the hash's settings are not valid";
  // A cut-off hash is still valid as settings; only the full hash has crypt's own length.
  const auto sample = cryptWith("", h);
  if (sample.empty() || sample.size() != h.size() ||
      sample.compare(0, sample.rfind('$'), h, 0, h.rfind('$')) != 0)
    return "the hash is incomplete or damaged";
  return std::nullopt;
}

bool passwordMatches(std::string_view password, const std::string& hash) {
  // crypt(3) stops at a NUL byte: "secret\0anything" must not pass for "secret".
  if (password.find('\0') != std::string_view::npos) return false;
  const auto computed = cryptWith(std::string(password), hash);
  return !computed.empty() && computed.size() == hash.size() &&
         CRYPTO_memcmp(computed.data(), hash.data(), hash.size()) == 0;
}

loginCache::loginCache() {
  RAND_bytes(secret_.data(), static_cast<int>(secret_.size()));
}

loginCache::digest loginCache::keyOf(std::string_view hash, std::string_view credentials) const {
  std::string input(secret_.begin(), secret_.end());
  input += hash;
  input += '\n';
  input += credentials;
  digest d{};
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), d.data(), &len, EVP_sha256(), nullptr);
  OPENSSL_cleanse(input.data(), input.size());
  return d;
}

bool loginCache::knows(std::string_view hash, std::string_view credentials) {
  const auto key = keyOf(hash, credentials);
  base::lock lock(mu_);
  auto it = passed_.find(key);
  if (it == passed_.end()) return false;
  if (std::chrono::steady_clock::now() < it->second) return true;
  passed_.erase(it);
  return false;
}

void loginCache::remember(std::string_view hash, std::string_view credentials) {
  const auto key = keyOf(hash, credentials);
  const auto now = std::chrono::steady_clock::now();
  base::lock lock(mu_);
  if (passed_.size() >= capacity) {
    std::erase_if(passed_, [&](const auto& e) { return e.second <= now; });
    // Still full of live logins: start over rather than grow; each costs one hash to return.
    if (passed_.size() >= capacity) passed_.clear();
  }
  passed_.insert_or_assign(key, now + lifetime);
}

visitorVerdict checkVisitor(const visitorRules& rules, const std::optional<ipAddress>& visitor,
                            const std::vector<std::string_view>& authorization, loginCache& cache,
                            hashSlots& slots) {
  if (!rules.allow.empty() && (!visitor || !anyContains(rules.allow, *visitor)))
    return visitorVerdict::forbidden;
  if (rules.users.empty()) return visitorVerdict::allowed;
  if (authorization.size() != 1) return visitorVerdict::unauthorized;
  const auto value = text::trimSpace(authorization.front());
  const auto space = value.find(' ');
  if (space == std::string_view::npos || !text::equalFold(value.substr(0, space), "Basic"))
    return visitorVerdict::unauthorized;
  auto decoded = text::base64Decode(text::trimSpace(value.substr(space + 1)));
  if (!decoded) return visitorVerdict::unauthorized;
  const std::string_view pair = *decoded;
  const auto colon = pair.find(':');
  if (colon == std::string_view::npos) return visitorVerdict::unauthorized;
  const auto name = pair.substr(0, colon);
  const auto password = pair.substr(colon + 1);
  const visitorRules::user* who = nullptr;
  for (const auto& u : rules.users)
    if (u.name == name && !who) who = &u;
  if (who && cache.knows(who->hash, value)) return visitorVerdict::allowed;
  if (!slots.tryTake()) return visitorVerdict::busy;
  bool ok = false;
  if (!who) {
    // An unknown name costs as much as a wrong password, so names cannot be probed by time.
    passwordMatches(password, rules.users.front().hash);
  } else if (passwordMatches(password, who->hash)) {
    cache.remember(who->hash, value);
    ok = true;
  }
  slots.give();
  OPENSSL_cleanse(decoded->data(), decoded->size());
  return ok ? visitorVerdict::allowed : visitorVerdict::unauthorized;
}

std::string basicChallenge(std::string_view realm) {
  std::string out = "Basic realm=\"";
  for (char c : realm) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\", charset=\"UTF-8\"";
  return out;
}

}  // namespace server
