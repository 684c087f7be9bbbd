#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "server/cidr.h"

namespace server {

// Everything pelorin-server is told at start: flags, optionally read from a config file.
struct serverSettings {
  std::string configFile;
  std::string domain;  // base domain, lower case, without a trailing "."
  std::string tunnelListen = "127.0.0.1:7000";
  std::string publicListen = "127.0.0.1:8080";
  std::string metricsListen = "127.0.0.1:9090";  // empty: no metrics listener
  std::string tokensFile;
  std::string tlsCert, tlsKey;  // both or neither: wss on the tunnel listener
  // HTTPS on the public listener: certificate chains and their keys, in the same order; the
  // first serves visitors whose name no certificate holds.
  std::vector<std::string> publicTlsCerts, publicTlsKeys;
  std::string redirectListen;  // empty: no plain-HTTP listener redirecting to HTTPS
  // Tunnel clients and visitors share one listener (both listen addresses are the same).
  bool onePort = false;
  std::chrono::milliseconds requestTimeout{60'000};
  std::uint64_t maxBody = 32 << 20;  // base exchanges only
  // Each stream's window: body bytes the server takes in for one stream before granting more.
  std::uint32_t streamWindow = 256 * 1024;
  std::optional<std::uint64_t> maxStreamBody;  // a streamed request body's limit; none: no limit
  // Memory for request and answer bodies held whole; 0 until loaded, then the default that
  // the machine's memory gives when not set.
  std::uint64_t bodyMemory = 0;
  std::chrono::milliseconds headerTimeout{10'000};
  std::chrono::milliseconds pingInterval{30'000};
  std::chrono::milliseconds writeTimeout{15'000};
  std::chrono::milliseconds drainTimeout{10'000};
  std::string accessLog = "-";  // a path, "-" for standard error, or empty for none
  unsigned threads = 0;         // 0: as many as the CPUs the process may use
  // Reverse proxies whose X-Forwarded-For and X-Forwarded-Proto give the visitor.
  std::vector<cidrBlock> trustedProxies;
};

// How reading the command line ended. ok: settings are complete and checked. help and version:
// what was asked for is written, nothing more to do.
enum class startOutcome { ok, help, version, badFlags, badConfig };

// Reads the command line (arguments after the program name), then the config file it names,
// with flags given on the command line taking precedence over the file. The usage (on a help
// request) and the version go to out; errors go to err: flag errors with the usage, a missing
// required setting with the usage line, any other bad setting as one line (FILE:LINE: first
// when it comes from the config file).
startOutcome loadSettings(const std::vector<std::string>& args, serverSettings& out,
                          std::ostream& stdOut, std::ostream& err);

// One value of a config file and the line it is on.
struct configValue {
  std::string value;
  int line = 0;
};

// The key = value pairs of a config file: "#" comments, blank lines, values optionally in
// double quotes (so a file of quoted values is also valid TOML). Keys are checked by the caller.
// Errors start with "fileName:LINE: ".
Result<std::map<std::string, configValue>> parseConfigText(std::string_view text,
                                                           std::string_view fileName);

// "60s", "1500ms", "2m", "1h", "0.5s"; a bare number counts seconds.
Result<std::chrono::milliseconds> parseDuration(std::string_view text);
// "1048576", "512KiB", "32MiB", "1GiB", "10MB" (powers of ten), "64k" (KiB).
Result<std::uint64_t> parseSize(std::string_view text);

// A listen address: "host:port" or "[v6]:port". Port 0 lets the system choose.
struct listenAddress {
  std::string host;
  std::uint16_t port = 0;
};
Result<listenAddress> parseListenAddress(std::string_view text);

}  // namespace server
