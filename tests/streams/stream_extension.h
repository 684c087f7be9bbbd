#pragma once

// Whether the built pelorin-server offers the stream extension and the built pelorin takes it,
// asked of each binary alone (a base tunnel client shown the server, a test tunnel server
// shown the client). While one side is still without it, the tests that need both skip with
// the returned text, which names the side.

#include <string>

namespace streams {

enum class sides { server = 1, client = 2, both = 3 };

// Empty when the sides asked about speak stream/1.
std::string streamExtensionMissing(sides asked = sides::both);

// The server's offer, as a stream/1 server sends it right after the upgrade.
inline constexpr const char* serverHello =
    "{\"type\":\"hello\",\"extensions\":[\"stream/1\"],\"window\":262144}\n";

}  // namespace streams

// In a test's body or SetUp; the sides the test needs, both when none is named.
#define SKIP_WITHOUT_STREAM_EXTENSION(...)                                                    \
  do {                                                                                        \
    if (const std::string why = ::streams::streamExtensionMissing(__VA_ARGS__); !why.empty()) \
      GTEST_SKIP() << why;                                                                    \
  } while (false)
