#pragma once

// The whole path on loopback: pelorin-server on ports the system chooses, and the pelorin
// client (plain) online through it as "demo", forwarding to a local app. Ready once the
// tunnel streams: the server runs with a base body limit of 1 KiB, and the rig posts 2 KiB
// until the server stops answering 413 on its own (base exchanges have the limit, streams
// none), so no test's request is a base exchange by chance.
//
//   bodyApp app;
//   streamRig rig(app.url());
//   ASSERT_TRUE(rig.ready()) << rig.logs();
//   visitor v(rig.publicPort());

#include <memory>
#include <string>
#include <vector>

#include "server/server_harness.h"
#include "support/child_process.h"

namespace streams {

class streamRig {
 public:
  // serverArgs: more flags for pelorin-server.
  explicit streamRig(const std::string& localURL, std::vector<std::string> serverArgs = {});
  ~streamRig();

  bool ready() const { return ready_; }
  int publicPort() const { return server_->publicPort(); }
  static constexpr const char* host = "demo.t.example";

  // Kills the client at once, as a crash or a closed laptop would end it.
  void killClient();

  int serverPid() const;
  int clientPid() const;
  // Why the rig is not ready, if so, and both processes' logs, for failure messages.
  std::string logs() const;

  // The path of the switch probe, which the apps answer like any unknown path.
  static constexpr const char* probePath = "/pelorin-stream-probe";

 private:
  bool waitStreaming();

  std::unique_ptr<server_tests::serverProcess> server_;
  std::unique_ptr<testing_support::childProcess> client_;
  bool ready_ = false;
  std::string failure_;
};

// The peak resident memory of a process (VmHWM), in KiB; -1 when it cannot be read.
long peakResidentKiB(int pid);

}  // namespace streams
