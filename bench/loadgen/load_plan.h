#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

// What one load run sends and what it expects back. The same plan drives the tunnel side
// (Request messages to the client under test) and the direct side (HTTP straight to the app).
struct loadPlan {
  std::string method = "GET";
  std::string path = "/";
  std::string host = "bench.pelorin.dev";  // the public host the tunnel server would name
  std::size_t uploadBytes = 0;             // request body size (0: none)

  std::int64_t expectStatus = 200;
  // The whole expected answer body. When empty, only the size is checked against
  // expectBodyBytes (when that is set).
  std::string expectBody;
  std::size_t expectBodyBytes = 0;

  std::size_t requests = 1000;  // measured requests at most
  // When set, no new measured request is sent after this long (those out are still awaited),
  // so that fast and slow rows take comparable time.
  std::chrono::milliseconds duration{0};
  std::size_t warmup = 0;             // requests before the measured phase, not counted
  std::size_t inFlight = 1;           // at most this many outstanding at once
  std::chrono::seconds timeout{120};  // the whole run (warm-up and measured phase)
};

// The body sent with an upload: a fixed pattern so that the app can be checked too.
std::string uploadBody(std::size_t bytes);
