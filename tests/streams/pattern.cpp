/*
 * Computes test bytes from a mix of each 8-byte word's index, so a piece can start at any offset,
 * and runs an OpenSSL SHA-256 over pieces as they pass. hex finalizes the digest, so it comes
 * once, after the last add.
 */
#include "streams/pattern.h"

#include <openssl/evp.h>

#include <algorithm>

namespace streams {

namespace {

// splitmix64: cheap, and no two nearby words alike, so a piece out of place changes the sum.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

void fillPattern(std::uint64_t offset, std::span<char> out) {
  std::size_t i = 0;
  while (i < out.size()) {
    const std::uint64_t at = offset + i;
    const std::uint64_t word = mix(at >> 3);
    // Bytes leave a word lowest first. Offset 5 with 10 bytes to fill takes bytes 5 to 7 of word
    // 0, then 0 to 6 of word 1, just as one fill from 0 would place them.
    const unsigned first = at & 7;
    const std::size_t n = std::min<std::size_t>(8 - first, out.size() - i);
    for (std::size_t k = 0; k < n; ++k) out[i + k] = static_cast<char>(word >> (8 * (first + k)));
    i += n;
  }
}

struct sha256::state {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~state() { EVP_MD_CTX_free(ctx); }
};

sha256::sha256() : s_(std::make_unique<state>()) {
  EVP_DigestInit_ex(s_->ctx, EVP_sha256(), nullptr);
}

sha256::~sha256() = default;

void sha256::add(std::string_view bytes) {
  EVP_DigestUpdate(s_->ctx, bytes.data(), bytes.size());
  bytes_ += bytes.size();
}

std::string sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(s_->ctx, digest, &n);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += digits[digest[i] >> 4];
    out += digits[digest[i] & 15];
  }
  return out;
}

}  // namespace streams
