#pragma once

// Helpers shared by the fuzz targets.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace fuzz {

// Cuts data into pieces of 1 to 16 bytes. The sizes come from a small generator seeded by the
// data itself, so that a stream reader sees the same input split in many ways while the
// corpus files stay plain inputs.
inline std::vector<std::string_view> pieces(std::string_view data) {
  std::vector<std::string_view> out;
  std::uint32_t state = 2166136261u;
  for (unsigned char c : data.substr(0, 8)) state = (state ^ c) * 16777619u;
  while (!data.empty()) {
    state = state * 1664525u + 1013904223u;
    std::size_t n = 1 + (state >> 24) % 16;
    n = n < data.size() ? n : data.size();
    out.push_back(data.substr(0, n));
    data.remove_prefix(n);
  }
  return out;
}

// Stops the run with a report when a property does not hold.
inline void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
}

}  // namespace fuzz
