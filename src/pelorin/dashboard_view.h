#pragma once

// The text of one dashboard frame, and the short forms of durations it shows.

#include <string>
#include <string_view>

#include "pelorin/stats.h"
#include "term/style.h"

// Hours, minutes and seconds, e.g. "2h3m0s", "1m1.5s", "0s"; the seconds carry a fraction
// (trailing zeros removed) when the duration is not whole seconds.
std::string durationText(duration d);

// A latency for the counters line: "0ms", "38ms" below a second, else tenths of seconds
// in the duration form ("1.2s", "1m30s").
std::string shortDuration(duration d);

// Everything one frame is made of, so that a frame can be built from fixed inputs.
struct frameInputs {
  statsSnapshot snap;
  std::string_view publicURL;
  std::string_view localURL;
  duration uptime{0};
  bool debug = false;
  term::colorProfile profile = term::colorProfile::none;
};

// The whole screen: lines separated by "\n", no newline after the last.
std::string dashboardFrame(const frameInputs& in);
