// Faults of the local app. Each request gets exactly one answer: the app's own when it gave a
// whole one, else a 502 failure with a text that says what happened, counted in `errors`;
// the session stays up, `open` returns to 0 and the client keeps serving.

#include <gtest/gtest.h>

#include "faults/fault_rig.h"
#include "support/ports.h"

namespace faults {
namespace {

struct localFault {
  std::string name;
  peers::handler route;
  std::int64_t status;
  std::string errorHas;  // "" when the answer must carry no error
};

std::string head(std::size_t contentLength) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(contentLength) + "\r\n\r\n";
}

std::vector<localFault> localFaults() {
  int nobody = testing_support::unusedLoopbackPort();
  std::string gone = "http://127.0.0.1:" + std::to_string(nobody) + "/gone";
  return {
      {"refuses the connection", peers::localApp::redirect(307, gone), 502,
       "Get \"" + gone + "\": "},
      {"answers with a malformed status line",
       [](peers::exchange& ex) {
         ex.writeRaw("HTTP/1.1 2x0 Fine\r\nContent-Length: 0\r\n\r\n");
         ex.close();
       },
       502, "Get \""},
      {"answers with something that is not HTTP",
       [](peers::exchange& ex) {
         ex.writeRaw("SSH-2.0-OpenSSH_9.2\r\n\r\n");
         ex.close();
       },
       502, "Get \""},
      {"closes without answering", [](peers::exchange& ex) { ex.close(); }, 502, "Get \""},
      {"resets without answering", [](peers::exchange& ex) { ex.reset(); }, 502, "Get \""},
      {"answers 500", peers::localApp::text(500, "broken"), 500, ""},
  };
}

// Faults whose answer changes with the mend of cut bodies and double lengths: a body that
// ends early, or an answer framed two ways, is a failure and not the app's answer.
std::vector<localFault> pendingLocalFaults() {
  return {
      {"resets in the middle of the body",
       [](peers::exchange& ex) {
         ex.writeRaw(head(1000) + std::string(100, 'x'));
         ex.reset();
       },
       502, "Get \""},
      {"closes in the middle of the body",
       [](peers::exchange& ex) {
         ex.writeRaw(head(1000) + std::string(100, 'x'));
         ex.close();
       },
       502, "Get \""},
      {"sends two different lengths",
       [](peers::exchange& ex) {
         ex.writeRaw("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\nhello!!");
         ex.close();
       },
       502, "Get \""},
      {"sends corrupt gzip",
       [](peers::exchange& ex) {
         std::string packed = peers::gzipCompress(std::string(4000, 'z') + "tail");
         packed[packed.size() / 2] ^= 0x55;
         ex.reply(200, {{"Content-Encoding", "gzip"}}, packed);
       },
       502, "Get \""},
  };
}

// All cases at once through one client, then a plain request on the same session.
void runLocalFaults(const std::vector<localFault>& cases, bool dashboard) {
  faultRig rig({.dashboard = dashboard});
  auto peer = rig.nextSession();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(rig.warmUp(*peer, 8));
  auto base = rig.use();
  ASSERT_TRUE(base);

  int failures = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    rig.app.route("/case" + std::to_string(i), cases[i].route);
    peer->sendText(requestJSON(std::to_string(i), "/case" + std::to_string(i)));
    failures += cases[i].errorHas.empty() ? 0 : 1;
  }
  auto got = rig.collect(*peer, cases.size(), 20s);
  EXPECT_EQ(got.size(), cases.size());
  for (const auto& a : got) {
    const auto& c = cases.at(std::stoul(a.id));
    SCOPED_TRACE(c.name);
    EXPECT_EQ(a.status, c.status) << a.error.value_or("");
    if (c.errorHas.empty()) {
      EXPECT_FALSE(a.error) << *a.error;
    } else {
      EXPECT_NE(a.error.value_or("<none>").find(c.errorHas), std::string::npos)
          << a.error.value_or("<none>");
      EXPECT_EQ(a.body, "");
    }
  }

  auto probe = rig.ask(*peer, "probe", "/probe");
  ASSERT_TRUE(probe) << "the session stopped serving";
  EXPECT_EQ(probe->status, 200);
  EXPECT_TRUE(rig.duplicates().empty());
  EXPECT_TRUE(rig.alive());
  if (dashboard) {
    rig.waitForCounters({static_cast<std::int64_t>(cases.size()) + 9, 0, failures});
  }
  EXPECT_TRUE(backNear(*base, settledUse(rig, *base, 2, 16 << 10, 10s), 2, 16 << 10));
  EXPECT_EQ(rig.allOutput().find(secretToken), std::string::npos);
  EXPECT_EQ(rig.allAnswers().find(secretToken), std::string::npos);
}

class LocalFaults : public ::testing::TestWithParam<bool> {};

TEST_P(LocalFaults, EachRequestGetsOneAnswerAndTheSessionServesOn) {
  runLocalFaults(localFaults(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Modes, LocalFaults, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "DebugDashboard" : "Plain"; });

// A cut or corrupt body, and an answer with two lengths, are counted failures.
TEST(LocalFaultsCut, CutOrBadlyFramedBodiesAreFailures) {
  runLocalFaults(pendingLocalFaults(), false);
}

}  // namespace
}  // namespace faults
