#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Everything the user can configure; read once at start and never changed afterwards,
// except that a derived subdomain replaces an empty one before any second thread exists.
struct settings {
  std::string server;
  std::string token;
  std::string local;
  std::string domain;
  std::string subdomain;
  std::string secret;
  bool plain = false;
  bool debug = false;
};

struct commandLine {
  settings values;
  std::vector<std::string> positional;
  std::string usage;  // the usage text followed by the flag listing
};

// Reads a variable of the environment; "" when unset.
using environment = std::function<std::string(const char* name)>;

// Defines the flags with their defaults from the environment and parses the arguments after
// the program name. A help request or a rejected command line has written its messages and
// the usage text to err, and gives the exit status instead.
std::variant<commandLine, int> parseCommandLine(const std::vector<std::string>& args,
                                                const environment& env, std::ostream& err);

// Turns the positional argument into a URL text: a port number becomes a loopback URL,
// a text without "://" gets "http://" in front.
std::string normalizeLocal(std::string_view arg);

// The local target: the local setting as given, else the normalised first positional
// argument; empty when there is neither.
std::string localTarget(const commandLine& cl);

// "https://" subdomain "." domain, without checks.
std::string publicURL(const settings& s);

// The start-up message for a local target that is no usable URL: "bad local target: " and
// the target in quoted form, any password in it shown as "***".
std::string badLocalTarget(std::string_view target);
