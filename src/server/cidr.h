#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace server {

// An IPv4 or IPv6 address. IPv4 is held in its IPv4-mapped IPv6 form (::ffff:a.b.c.d), so that
// a visitor reaching a dual-stack listener as ::ffff:127.0.0.1 is the same as 127.0.0.1.
struct ipAddress {
  std::array<std::uint8_t, 16> bytes{};
  bool isV4() const;
  bool isLoopback() const;   // 127.0.0.0/8 or ::1
  std::string text() const;  // dotted quad for IPv4, RFC 5952 form for IPv6
  friend bool operator==(const ipAddress&, const ipAddress&) = default;
};

// "192.0.2.1", "2001:db8::1", "::ffff:192.0.2.1"; nullopt for anything else (no port, no zone).
std::optional<ipAddress> parseIp(std::string_view text);

// A block of addresses: "10.0.0.0/8", "2001:db8::/32", or one address ("192.0.2.7" is /32,
// "::1" is /128).
class cidrBlock {
 public:
  static Result<cidrBlock> parse(std::string_view text);
  bool contains(const ipAddress& a) const;
  std::string text() const;

 private:
  ipAddress base_;
  int prefix_ = 128;  // over the 128-bit form: an IPv4 /8 is 104 here
};

// A comma-separated list of blocks, white space allowed around each; empty text is no block.
Result<std::vector<cidrBlock>> parseCidrList(std::string_view text);
bool anyContains(const std::vector<cidrBlock>& blocks, const ipAddress& a);

}  // namespace server
