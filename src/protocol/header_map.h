#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace protocol {

// Header name to its values in order. A std::map keeps names in ascending byte order,
// which is the order the encoder must write them in.
using HeaderMap = std::map<std::string, std::vector<std::string>, std::less<>>;

}  // namespace protocol
