#pragma once

#include <chrono>
#include <string>

namespace server {

// The IMF-fixdate of t ("Sun, 06 Nov 1994 08:49:37 GMT", RFC 9110 5.6.7).
std::string imfFixdate(std::chrono::system_clock::time_point t);

// The Date of an answer sent now; formatted once a second per thread.
std::string httpDateNow();

}  // namespace server
