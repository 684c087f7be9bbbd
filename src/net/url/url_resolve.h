#pragma once

#include <string_view>

#include "base/error.h"
#include "net/url/url.h"

namespace net {

// The URL that ref (absolute or relative, such as a Location header) names when read
// against base, with "." and ".." segments resolved. Fails when ref is no URL.
Result<url> resolveReference(const url& base, std::string_view ref);

}  // namespace net
