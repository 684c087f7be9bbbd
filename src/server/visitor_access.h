#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "server/cidr.h"

namespace server {

// Who may visit one token's tunnels: users with crypt(3) password hashes for basic auth, and
// blocks of visitor addresses. Empty lists do not restrict.
struct visitorRules {
  struct user {
    std::string name;
    std::string hash;  // "$y$...", "$2b$...", "$2y$...", "$6$..."
  };
  std::vector<user> users;
  std::vector<cidrBlock> allow;
};

// Why a hash is refused for the tokens file: a clear password, or a scheme other than yescrypt,
// bcrypt and sha512-crypt. Nothing when it is fine.
std::optional<std::string> unusableHash(std::string_view hash);

// Whether password matches hash, by crypt(3); the result is compared in constant time.
bool passwordMatches(std::string_view password, const std::string& hash);

// Remembers logins that passed recently, so that a deliberately slow hash is computed once per
// visitor and minute rather than once per request. Entries are keyed by a keyed digest of the
// stored hash and the header value, never the clear text; bounded in size. Thread-safe.
class loginCache {
 public:
  loginCache();
  bool knows(std::string_view hash, std::string_view credentials);
  void remember(std::string_view hash, std::string_view credentials);

  static constexpr std::size_t capacity = 4096;
  static constexpr std::chrono::seconds lifetime{60};

 private:
  using digest = std::array<unsigned char, 32>;
  digest keyOf(std::string_view hash, std::string_view credentials) const;
  std::array<unsigned char, 32> secret_{};
  base::mutex mu_;
  std::map<digest, std::chrono::steady_clock::time_point> passed_ GUARDED_BY(mu_);
};

// Bounds the password hashes computed at once. A hash takes milliseconds of a network thread
// (yescrypt's default about 20, bcrypt's cost 10 about 50), so a flood of wrong passwords may
// hold these slots but never every thread of the server. Thread-safe.
class hashSlots {
 public:
  explicit hashSlots(int n) : free_(n) {}
  bool tryTake() {
    int f = free_.load();
    while (f > 0)
      if (free_.compare_exchange_weak(f, f - 1)) return true;
    return false;
  }
  void give() { free_.fetch_add(1); }

 private:
  std::atomic<int> free_;
};

// busy: a password had to be checked and no hash slot was free (503, to be tried again).
enum class visitorVerdict { allowed, forbidden, unauthorized, busy };

// The verdict on one visitor: its address checked against the allow-list first (403), then its
// Authorization values against the users (401). visitor is nullopt when its address is unknown.
visitorVerdict checkVisitor(const visitorRules& rules, const std::optional<ipAddress>& visitor,
                            const std::vector<std::string_view>& authorization, loginCache& cache,
                            hashSlots& slots);

// The WWW-Authenticate value for a 401 from realm (the host the visitor asked for).
std::string basicChallenge(std::string_view realm);

}  // namespace server
