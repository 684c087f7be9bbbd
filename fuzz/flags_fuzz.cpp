// The flag parser on arbitrary command lines (arguments separated by NUL bytes).

#include <sstream>
#include <string>
#include <vector>

#include "chunks.h"
#include "text/flags.h"

// Splits the input into arguments, parses them against a few sample flags and checks that the
// outcome agrees with what the parser reported. Success must leave err empty and the usage
// callback uncalled; help must call it exactly once; an error must do so too and also write to
// err. The listing is then built even for a rejected command line, which exercises it in whatever
// state parse left behind.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  while (!in.empty()) {
    // Empty arguments between NULs are kept, but a final NUL adds none: "a\0\0b" gives "a", "" and
    // "b", while "a\0" gives only "a".
    auto nul = in.find('\0');
    args.emplace_back(in.substr(0, nul));
    in = nul == std::string_view::npos ? std::string_view{} : in.substr(nul + 1);
  }

  std::string server, subdomain, token;
  bool plain = false, debug = false;
  text::flagSet flags;
  flags.addString("server", &server, "ws://localhost:7000", "tunnel server URL");
  flags.addString("subdomain", &subdomain, "", "subdomain to ask for");
  flags.addString("token", &token, "secret", "auth token", true);
  flags.addBool("plain", &plain, false, "print the public URL only");
  flags.addBool("debug", &debug, false, "log every message");
  int usages = 0;
  flags.setUsage([&] { ++usages; });

  std::ostringstream err;
  auto outcome = flags.parse(args, err);
  switch (outcome) {
    case text::flagSet::outcome::ok:
      fuzz::check(usages == 0 && err.str().empty(), "success is silent");
      fuzz::check(flags.positional().size() <= args.size(), "positional arguments come from args");
      break;
    case text::flagSet::outcome::help:
      fuzz::check(usages == 1, "help shows the usage once");
      break;
    case text::flagSet::outcome::error:
      fuzz::check(usages == 1 && !err.str().empty(), "a rejection says why and shows the usage");
      break;
  }
  (void)flags.listing();
  return 0;
}
