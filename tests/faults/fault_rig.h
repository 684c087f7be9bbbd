#pragma once

// The built client between a test tunnel server and a local app, watched only from the
// outside: the messages it sends, its dashboard or its output, and /proc. Used by the fault
// matrix, the secrets checks and the soak run.
//
//   faultRig rig;                      // plain mode; {.dashboard = true} for -debug in tmux
//   auto peer = rig.nextSession();
//   auto a = rig.ask(*peer, "1", "/x");  // a->status == 200
//   peer->vanish();
//   ASSERT_TRUE(rig.nextSession());     // the client comes back

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "peers/local_app.h"
#include "peers/tunnel_server.h"
#include "support/child_process.h"
#include "support/dashboard_session.h"
#include "support/process_use.h"

namespace faults {

using namespace std::chrono_literals;
using testing_support::processUse;
using testing_support::tunnelPeer;

// The token every rig connects with: it must never show anywhere but in the upgrade request.
inline constexpr std::string_view secretToken = "tok-7c1e-SECRET-9d2f";

// A request message; the body is base64 already.
std::string requestJSON(std::string_view id, std::string_view path, std::string_view bodyB64 = "",
                        std::string_view method = "GET");

// One unmasked text frame as a server sends it, for writing many in one go.
std::string textFrame(std::string_view payload);

struct answer {
  std::string id;
  std::int64_t status = 0;
  std::string body;  // decoded
  std::optional<std::string> error;
  std::size_t frames = 0;
};
std::optional<answer> decodeAnswer(std::string_view payload);

// The counters on the dashboard's statistics line.
struct counters {
  std::int64_t total = -1, open = -1, errors = -1;
  bool operator==(const counters&) const = default;
};

class faultRig {
 public:
  struct options {
    bool dashboard = false;   // -debug dashboard in tmux, standard error and pane output logged
    std::string local{};      // the local target; the rig's app when empty
    std::string serverURL{};  // the tunnel server setting; the rig's server when empty
    std::map<std::string, std::optional<std::string>> env{};
    std::vector<std::string> extraArgs{};  // before the local target
  };
  faultRig() : faultRig(options{}) {}
  explicit faultRig(options opts);
  ~faultRig();

  peers::localApp app;
  testing_support::testTunnelServer server;

  int pid();
  bool alive();
  std::optional<processUse> use();

  // The next session the client opens; nullptr (and a test failure) when none comes.
  std::shared_ptr<tunnelPeer> nextSession(std::chrono::milliseconds timeout = 10s);

  // Reads answers until n have come or the time is up; every one is logged.
  std::vector<answer> collect(tunnelPeer& peer, std::size_t n, std::chrono::milliseconds timeout);
  // Sends n requests at once to "/warm", which answers after a short pause so that they
  // overlap: the client then holds the workers and kept-open connections to the app that n
  // requests in flight need, and a sample taken now is the level to come back to.
  bool warmUp(tunnelPeer& peer, int n);
  // Sends one request and waits for its answer.
  std::optional<answer> ask(tunnelPeer& peer, const std::string& id, std::string_view path,
                            std::chrono::milliseconds timeout = 10s);
  // How often each id was answered, over every session so far.
  std::map<std::string, int> answered() const;
  // Ids answered more than once.
  std::vector<std::string> duplicates() const;

  // Dashboard mode only.
  testing_support::dashboardSession& dashboard() { return *dash_; }
  std::optional<counters> screenCounters();
  bool waitForCounters(const counters& want, std::chrono::milliseconds timeout = 10s);
  bool waitForScreen(const std::string& text, std::chrono::milliseconds timeout = 10s);
  // Waits until text has been drawn at some moment, even if the screen has changed since
  // (a session error shows only during the 3 s pause).
  bool waitForDrawn(const std::string& text, std::chrono::milliseconds timeout = 10s);
  // The same for any one of several texts.
  bool waitForDrawn(const std::vector<std::string>& texts, std::chrono::milliseconds timeout);

  // Everything the client has shown: standard output and error, or in dashboard mode every
  // byte drawn on the pane and standard error.
  std::string allOutput();
  // Every answer payload the tunnel server received, as sent.
  std::string allAnswers() const;

 private:
  options opts_;
  std::string dir_;
  std::unique_ptr<testing_support::childProcess> plain_;
  std::unique_ptr<testing_support::dashboardSession> dash_;
  mutable std::mutex mu_;
  std::map<std::string, int> answered_;
  std::string payloads_;
};

// Waits until the use of the process is back within the margins of base (threads may also
// stay below); the last sample, or nullopt when the process is gone.
std::optional<processUse> settledUse(faultRig& rig, const processUse& base, int fdMargin,
                                     long rssMarginKiB, std::chrono::milliseconds timeout);

// Whether now is back within the margins of base. Resident memory counts only without
// sanitizers: ASan keeps freed memory in quarantine on purpose.
::testing::AssertionResult backNear(const processUse& base, const std::optional<processUse>& now,
                                    int fdMargin, long rssMarginKiB);

}  // namespace faults
