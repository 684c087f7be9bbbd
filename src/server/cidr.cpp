/*
 * Parses addresses and address blocks and tells whether an address lies in a block. Both families
 * share one 16-byte form, with IPv4 under the mapped prefix, so a single bitwise comparison serves
 * them. A block's prefix length is counted over all 128 bits inside and turned back to the IPv4
 * count when printed.
 */
#include "server/cidr.h"

#include <arpa/inet.h>

#include <charconv>

#include "text/quote.h"
#include "text/strings.h"

namespace server {

namespace {

constexpr std::array<std::uint8_t, 12> v4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

bool ipAddress::isV4() const {
  return std::equal(v4MappedPrefix.begin(), v4MappedPrefix.end(), bytes.begin());
}

bool ipAddress::isLoopback() const {
  // Must come first: a mapped 127.x address has 0xff bytes that the ::1 test below would reject.
  if (isV4()) return bytes[12] == 127;
  for (int i = 0; i < 15; ++i)
    if (bytes[i] != 0) return false;
  return bytes[15] == 1;
}

std::string ipAddress::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (isV4())
    inet_ntop(AF_INET, bytes.data() + 12, buf, sizeof buf);
  else
    inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

std::optional<ipAddress> parseIp(std::string_view text) {
  // inet_pton wants a terminated string; anything longer than an address is not one.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN] = {};
  text.copy(buf, text.size());
  ipAddress a;
  if (inet_pton(AF_INET, buf, a.bytes.data() + 12) == 1) {
    std::copy(v4MappedPrefix.begin(), v4MappedPrefix.end(), a.bytes.begin());
    return a;
  }
  if (inet_pton(AF_INET6, buf, a.bytes.data()) == 1) return a;
  return std::nullopt;
}

Result<cidrBlock> cidrBlock::parse(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return fail("bad address block " + text::quote(text) + ": " + std::string(why));
  };
  const auto slash = text.find('/');
  auto base = parseIp(text.substr(0, slash));
  if (!base) return bad("not an IPv4 or IPv6 address");
  cidrBlock b;
  b.base_ = *base;
  const int width =
      base->isV4() && text.substr(0, slash).find(':') == std::string_view::npos ? 32 : 128;
  int prefix = width;
  if (slash != std::string_view::npos) {
    const auto digits = text.substr(slash + 1);
    // Reading an int accepts a minus sign, hence the test for a negative prefix.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || prefix < 0 ||
        prefix > width)
      return bad("the prefix length must be 0 to " + std::to_string(width));
  }
  b.prefix_ = width == 32 ? prefix + 96 : prefix;
  // Bits past the prefix are most likely a typo for another block: refuse them.
  for (int bit = b.prefix_; bit < 128; ++bit) {
    if (b.base_.bytes[bit / 8] & (0x80 >> (bit % 8)))
      return bad("it has address bits set past its prefix length");
  }
  return b;
}

bool cidrBlock::contains(const ipAddress& a) const {
  const int whole = prefix_ / 8;
  if (!std::equal(base_.bytes.begin(), base_.bytes.begin() + whole, a.bytes.begin())) return false;
  const int rest = prefix_ % 8;
  // Also keeps a /128 from reading bytes[16], one past the end.
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (base_.bytes[whole] & mask) == (a.bytes[whole] & mask);
}

std::string cidrBlock::text() const {
  const bool v4 = base_.isV4() && prefix_ >= 96;
  return base_.text() + "/" + std::to_string(v4 ? prefix_ - 96 : prefix_);
}

Result<std::vector<cidrBlock>> parseCidrList(std::string_view text) {
  std::vector<cidrBlock> out;
  // Just a wholly blank list is allowed; an empty item, as after a trailing comma, fails in parse
  // and with it the whole list.
  if (text::trimSpace(text).empty()) return out;
  for (;;) {
    const auto comma = text.find(',');
    auto block = cidrBlock::parse(text::trimSpace(text.substr(0, comma)));
    if (!block) return std::unexpected(block.error());
    out.push_back(*block);
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

bool anyContains(const std::vector<cidrBlock>& blocks, const ipAddress& a) {
  for (const auto& b : blocks)
    if (b.contains(a)) return true;
  return false;
}

}  // namespace server
