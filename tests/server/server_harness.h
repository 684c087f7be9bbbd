#pragma once

// Runs the real pelorin-server for a test on loopback ports the system chooses, with its own
// tokens file, and talks HTTP to its public and metrics ports.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/child_process.h"

namespace server_tests {

using namespace std::chrono_literals;

std::string serverBinary();

// A pelorin-server process with a temporary directory for its files.
class serverProcess {
 public:
  // tokens: the content of the tokens file; extra: more flags.
  explicit serverProcess(std::string tokens, std::vector<std::string> extra = {});
  ~serverProcess();

  bool started() const { return tunnelPort_ != 0; }
  int tunnelPort() const { return tunnelPort_; }
  int publicPort() const { return publicPort_; }
  int metricsPort() const { return metricsPort_; }
  std::string tunnelURL() const { return "ws://127.0.0.1:" + std::to_string(tunnelPort_); }
  const std::string& tokensPath() const { return tokensPath_; }
  void writeTokens(std::string_view content);

  testing_support::childProcess& process() { return *process_; }
  std::string log() const { return process_->err(); }
  bool waitForLog(std::string_view needle, std::chrono::milliseconds timeout = 10s) {
    return process_->waitForErr(needle, timeout);
  }
  // Waits until the log holds needle at least n times.
  bool waitForLogCount(std::string_view needle, int n, std::chrono::milliseconds timeout);

 private:
  std::string dir_, tokensPath_;
  std::unique_ptr<testing_support::childProcess> process_;
  int tunnelPort_ = 0, publicPort_ = 0, metricsPort_ = 0;
};

// A pelorin client in plain mode for subdomain, forwarding to localURL.
std::unique_ptr<testing_support::childProcess> startClient(const serverProcess& s,
                                                           std::string token, std::string subdomain,
                                                           std::string localURL);

struct httpAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const;  // name without case
};

// One HTTP/1.1 connection to a loopback port (127.0.0.1, or ::1); every wait is bounded.
class httpConnection {
 public:
  explicit httpConnection(int port, bool ipv6 = false);
  ~httpConnection();
  httpConnection(const httpConnection&) = delete;
  httpConnection& operator=(const httpConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  // The next answer; nullopt on timeout or when the connection closes first.
  std::optional<httpAnswer> read(std::chrono::milliseconds timeout = 10s, bool head = false);
  // True once the server has closed the connection.
  bool waitClosed(std::chrono::milliseconds timeout);
  // Raw bytes: what has come until at least n bytes, the connection's end or the timeout.
  std::string readRaw(std::size_t n, std::chrono::milliseconds timeout = 10s);
  // Whether the server closed the connection (seen by the last readRaw).
  bool sawEnd() const { return ended_; }
  void shutdownSend();
  void closeNow();

 private:
  int fd_ = -1;
  std::string pending_;
  bool ended_ = false;
};

// A hand-driven tunnel client on a raw socket, for what the real client never does: sending
// garbage, answering twice, never reading.
class fakeTunnelClient {
 public:
  fakeTunnelClient(int port, std::string_view token, std::string_view subdomain);
  ~fakeTunnelClient();
  fakeTunnelClient(const fakeTunnelClient&) = delete;
  fakeTunnelClient& operator=(const fakeTunnelClient&) = delete;

  // The status of the upgrade answer (101 when online), 0 when none came.
  int status() const { return status_; }
  // One masked text message: one frame, or frames of fragment bytes.
  bool sendText(std::string_view payload, std::size_t fragment = 0);
  bool sendMessage(std::string_view payload, bool binary, std::size_t fragment = 0);
  // The payload of the next data message from the server. Pings are skipped, and so is the
  // server's hello unless keepHello() was called; a close frame is answered with the same
  // code and ends with nullopt, its code kept in closeCode().
  std::optional<std::string> nextMessage(std::chrono::milliseconds timeout = 10s);
  // Whether the last message nextMessage gave was binary.
  bool lastWasBinary() const { return binary_; }
  void keepHello() { keepHello_ = true; }
  int closeCode() const { return closeCode_; }
  bool waitClosed(std::chrono::milliseconds timeout);
  // Drops the connection with a reset (RST, no FIN), as a crashed host or a NAT timeout would.
  void reset();

 private:
  bool fill(std::size_t n, std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  int status_ = 0;
  int closeCode_ = 0;
  bool binary_ = false, keepHello_ = false;
  std::string in_;
};

// "GET target HTTP/1.1" with Host and the extra header lines, and an optional body.
std::string requestText(std::string_view method, std::string_view target, std::string_view host,
                        std::string_view extraHeaders = "", std::string_view body = "");

// One request on a fresh connection.
std::optional<httpAnswer> fetch(int port, std::string_view method, std::string_view target,
                                std::string_view host, std::string_view body = "",
                                std::chrono::milliseconds timeout = 10s);

}  // namespace server_tests
