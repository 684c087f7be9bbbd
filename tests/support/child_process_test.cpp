// A program a test starts must hold none of the test process's descriptors: the fault tests
// run side by side on threads of one process, and a peer that closes its end of a connection
// must be gone for the other side even while another test's child runs.

#include "support/child_process.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {
namespace {

TEST(ChildProcess, KeepsNoCopyOfTheTestsSockets) {
  // Opened without close-on-exec, as Asio opens the test servers' sockets.
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  childProcess child({"/bin/sleep", "30"});

  ::close(ends[1]);
  pollfd p{ends[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1) << "the child still holds the closed end";
  char byte;
  EXPECT_EQ(::read(ends[0], &byte, 1), 0);
  ::close(ends[0]);
}

}  // namespace
}  // namespace testing_support
