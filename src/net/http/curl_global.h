#pragma once

namespace net {

// Initialises libcurl for the whole process, once, whichever thread asks first. Every user
// of libcurl calls it before creating a handle.
void curlGlobalInit();

}  // namespace net
