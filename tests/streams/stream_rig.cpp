/*
 * Starts the server, then a client through it, and holds the test back until a body over the base
 * limit gets through. The constructor stops at the first step that fails and leaves its reason in
 * failure_, with ready_ still false. Tests therefore check ready() before they use the rest.
 */
#include "streams/stream_rig.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

namespace streams {

using namespace std::chrono_literals;

streamRig::streamRig(const std::string& localURL, std::vector<std::string> serverArgs) {
  // The probe depends on this limit: its 2048 bytes are over 1 KiB, so a base exchange answers
  // 413.
  serverArgs.insert(serverArgs.begin(), {"-max-body", "1KiB"});
  server_ = std::make_unique<server_tests::serverProcess>("good\n", std::move(serverArgs));
  if (!server_->started()) {
    failure_ = "pelorin-server did not start";
    return;
  }
  client_ = server_tests::startClient(*server_, "good", "demo", localURL);
  if (!server_->waitForLog("tunnel online: demo", 20s)) {
    failure_ = "the client never came online";
    return;
  }
  ready_ = waitStreaming();
  if (!ready_) failure_ = "the tunnel never streamed: a 2 KiB POST still met the base limit (413)";
}

// The client ends first, while the server it is connected to still runs.
streamRig::~streamRig() {
  client_.reset();
  server_.reset();
}

bool streamRig::waitStreaming() {
  const std::string over(2048, 'x');
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    // A failed fetch counts as not yet, and any status but 413 as streaming, a 404 included. The
    // deadline is checked between fetches, so the last one may run up to 5 s past it.
    auto a = server_tests::fetch(server_->publicPort(), "POST", probePath, host, over, 5s);
    if (a && a->status != 413) return true;
    // The hellos cross in a moment; nothing tells the outside when.
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

void streamRig::killClient() {
  if (client_) client_->signal(SIGKILL);
}

int streamRig::serverPid() const {
  return server_->process().pid();
}

int streamRig::clientPid() const {
  return client_ ? client_->pid() : -1;
}

std::string streamRig::logs() const {
  std::string out = failure_ + "\n--- pelorin-server\n" + server_->log();
  if (client_) out += "\n--- pelorin\n" + client_->out() + client_->err();
  return out;
}

long peakResidentKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // For "VmHWM:   1234 kB" the six characters of the label are cut off; stol skips the blanks
    // and stops at the unit, giving 1234.
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace streams
