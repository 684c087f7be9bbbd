/*
 * Asks each built binary, against a test peer, whether it speaks stream/1, and words the result as
 * a reason to skip. The server is judged by the first message it sends a base client; the client
 * by its reply to a hello from a test server. Both results are kept for the process, and a call
 * picks the ones it asked about.
 */
#include "streams/stream_extension.h"

#include <chrono>
#include <optional>

#include "peers/tunnel_server.h"
#include "server/server_harness.h"
#include "support/child_process.h"
#include "support/ports.h"

namespace streams {

using namespace std::chrono_literals;

namespace {

// The quotes belong to the search, so a name such as stream/10 does not pass for stream/1.
bool namesStream(const std::optional<std::string>& message) {
  return message && message->find("\"hello\"") != std::string::npos &&
         message->find("\"stream/1\"") != std::string::npos;
}

bool serverOffers() {
  server_tests::serverProcess server("good\n");
  if (!server.started()) return false;
  server_tests::fakeTunnelClient base(server.tunnelPort(), "good", "probe");
  base.keepHello();
  return base.status() == 101 && namesStream(base.nextMessage(2s));
}

bool clientTakes() {
  testing_support::testTunnelServer server;
  // Nothing has to listen at the local URL, as no request is sent through this tunnel.
  testing_support::childProcess client(
      {testing_support::pelorinBinary(), "-plain", "-server", server.url(), "-token", "t",
       "-subdomain", "probe",
       "http://127.0.0.1:" + std::to_string(testing_support::unusedLoopbackPort())});
  auto peer = server.accept(10s);
  if (!peer) return false;
  peer->sendText(serverHello);
  auto answer = peer->nextMessage(2s);
  return answer && namesStream(answer->payload);
}

}  // namespace

std::string streamExtensionMissing(sides asked) {
  // Asked once a process: each answer costs a start of the binary.
  static const bool server = serverOffers(), client = clientTakes();
  std::string missing;
  // Each side is one bit: server = 1 and client = 2, so both = 3 passes both tests.
  if ((static_cast<int>(asked) & 1) && !server) missing = "pelorin-server offers no stream/1 hello";
  if ((static_cast<int>(asked) & 2) && !client)
    missing +=
        (missing.empty() ? "" : "; ") + std::string("pelorin answers no hello with stream/1");
  return missing.empty() ? missing : "the stream extension is not built yet: " + missing;
}

}  // namespace streams
