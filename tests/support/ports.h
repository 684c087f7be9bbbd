#pragma once

namespace testing_support {

// A loopback TCP port that nothing listens on (bound once by the kernel, then released).
int unusedLoopbackPort();

}  // namespace testing_support
