#pragma once

// Bytes that both ends of a big transfer make and check without holding them: the byte at an
// offset is a function of the offset alone, and a SHA-256 sums up whatever passed.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace streams {

// Fills out with the pattern's bytes from offset on.
void fillPattern(std::uint64_t offset, std::span<char> out);

class sha256 {
 public:
  sha256();
  ~sha256();
  sha256(const sha256&) = delete;
  sha256& operator=(const sha256&) = delete;

  void add(std::string_view bytes);
  std::uint64_t bytes() const { return bytes_; }
  // The digest in lower-case hex; the sum ends here.
  std::string hex();

 private:
  struct state;
  std::unique_ptr<state> s_;
  std::uint64_t bytes_ = 0;
};

}  // namespace streams
