#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace net {

// Header entries of a request in the order they are written; names are sent as spelled.
using headerList = std::vector<std::pair<std::string, std::vector<std::string>>>;
// Header names (canonical form) to their values in the order received.
using headerMap = std::map<std::string, std::vector<std::string>, std::less<>>;

}  // namespace net
