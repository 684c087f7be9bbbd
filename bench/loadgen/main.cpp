// loadgen: the load generator of the end-to-end benchmark (bench/run drives it).
//
//   loadgen tunnel [--port P] OPTIONS     plays the tunnel server for the client under test
//   loadgen direct --port P OPTIONS       sends the same requests straight to the app
//
// OPTIONS: --method M --path P --upload-bytes N --requests N --duration MS --warmup N
//          --in-flight C --expect-status S --timeout SECONDS
//          --expect-body-file F | --expect-body TEXT | --expect-bytes N
//
// It prints "port N" (tunnel), "connected" once the client (or the app) is reached, "ready"
// after the warm-up, waits for "go" on standard input, prints "result {json}" and exits after
// "quit" or the end of standard input.

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "direct_load.h"
#include "tunnel_load.h"

namespace {

int usage() {
  std::cerr << "usage: loadgen tunnel|direct [--port P] [--method M] [--path P] "
               "[--upload-bytes N] [--requests N] [--duration MS] [--warmup N] [--in-flight C] "
               "[--expect-status S] [--expect-body-file F | --expect-body TEXT | "
               "--expect-bytes N] [--timeout SECONDS]\n";
  return 2;
}

bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream all;
  all << in.rdbuf();
  out = std::move(all).str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) return usage();
  const std::string_view mode = argv[1];
  loadPlan plan;
  int port = 0;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const std::string value = argv[i + 1];
    auto number = [&] { return static_cast<std::size_t>(std::stoull(value)); };
    if (name == "--port")
      port = static_cast<int>(number());
    else if (name == "--method")
      plan.method = value;
    else if (name == "--path")
      plan.path = value;
    else if (name == "--upload-bytes")
      plan.uploadBytes = number();
    else if (name == "--requests")
      plan.requests = number();
    else if (name == "--warmup")
      plan.warmup = number();
    else if (name == "--in-flight")
      plan.inFlight = std::max<std::size_t>(1, number());
    else if (name == "--expect-status")
      plan.expectStatus = static_cast<std::int64_t>(number());
    else if (name == "--expect-body")
      plan.expectBody = value;
    else if (name == "--expect-bytes")
      plan.expectBodyBytes = number();
    else if (name == "--duration")
      plan.duration = std::chrono::milliseconds(number());
    else if (name == "--timeout")
      plan.timeout = std::chrono::seconds(number());
    else if (name == "--expect-body-file") {
      if (!readFile(value, plan.expectBody)) {
        std::cerr << "loadgen: cannot read " << value << "\n";
        return 2;
      }
    } else {
      return usage();
    }
  }
  if (mode == "tunnel") return loadgen::runTunnel(plan, port);
  if (mode == "direct" && port != 0) return loadgen::runDirect(plan, port);
  return usage();
}
