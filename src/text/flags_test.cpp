/*
 * Runs whole command lines through the flag set and checks what a caller can observe: the outcome,
 * the stored values, the messages, the positional arguments and the number of usage calls. The
 * helper builds a fresh set with one text flag and one boolean for each command line, so no row
 * sees values left by another. The listing has a test and a set of its own, with flags for the
 * different ways a default is shown or left out.
 */
#include "text/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

struct parsed {
  text::flagSet::outcome outcome;
  std::string name, err;
  bool on = false;
  std::vector<std::string> positional;
  int usageCalls = 0;
};

// The flag set keeps pointers into p, and the usage routine a reference to it, so parsing has to
// finish before p is returned. The positional arguments are copied out because the set ends with
// this function.
parsed parse(std::vector<std::string> args) {
  parsed p;
  text::flagSet flags;
  flags.addString("name", &p.name, "dflt", "a name");
  flags.addBool("on", &p.on, false, "switch");
  flags.setUsage([&] { ++p.usageCalls; });
  std::ostringstream err;
  p.outcome = flags.parse(args, err);
  p.err = err.str();
  p.positional = flags.positional();
  return p;
}

using outcome = text::flagSet::outcome;
using strings = std::vector<std::string>;

TEST(Flags, AcceptedForms) {
  const struct {
    strings args;
    std::string name;
    bool on;
    strings positional;
  } cases[] = {
      {{}, "dflt", false, {}},
      {{"-name", "x"}, "x", false, {}},
      {{"--name", "x", "-on"}, "x", true, {}},
      {{"-name=a=b"}, "a=b", false, {}},
      {{"--name="}, "", false, {}},
      {{"-name", "-on"}, "-on", false, {}},  // a text flag takes the next argument, whatever it is
      {{"-on", "false", "8000"}, "dflt", true, {"false", "8000"}},
      {{"-on=false", "-name", "a", "-name", "b"}, "b", false, {}},  // last value wins
      {{"8000", "--on"}, "dflt", false, {"8000", "--on"}},          // stops at a positional
      {{"--", "-3000"}, "dflt", false, {"-3000"}},
      {{"-", "x"}, "dflt", false, {"-", "x"}},
      {{"-on=T", "-on=0", "-on=True"}, "dflt", true, {}},
  };
  // The last row goes on, off and on again, so it ends true only if each spelling is understood
  // and the later value wins.
  for (const auto& c : cases) {
    auto p = parse(c.args);
    EXPECT_EQ(p.outcome, outcome::ok) << p.err;
    EXPECT_EQ(p.name, c.name);
    EXPECT_EQ(p.on, c.on);
    EXPECT_EQ(p.positional, c.positional);
    EXPECT_EQ(p.usageCalls, 0);
  }
}

// "-3000" is read as a flag name, not as a negative number. Unknown flags are reported with one
// dash however they were typed, while a syntax error repeats the argument as given.
TEST(Flags, RejectionsAndHelp) {
  const struct {
    strings args;
    outcome want;
    std::string err;
  } cases[] = {
      {{"-h"}, outcome::help, ""},
      {{"--help=1"}, outcome::help, ""},
      {{"--h"}, outcome::help, ""},
      {{"---x"}, outcome::error, "bad flag syntax: ---x\n"},
      {{"-=x"}, outcome::error, "bad flag syntax: -=x\n"},
      {{"--colour=red"}, outcome::error, "flag provided but not defined: -colour\n"},
      {{"-3000"}, outcome::error, "flag provided but not defined: -3000\n"},
      {{"-name"}, outcome::error, "flag needs an argument: -name\n"},
      {{"-on=yes"}, outcome::error, "invalid boolean value \"yes\" for -on: parse error\n"},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    EXPECT_EQ(p.outcome, c.want) << c.args[0];
    EXPECT_EQ(p.err, c.err);
    // Help and rejection both run the usage routine exactly once; what tells them apart is the
    // outcome and the message.
    EXPECT_EQ(p.usageCalls, 1) << c.args[0];
  }
}

TEST(Flags, Listing) {
  text::flagSet flags;
  std::string a, b, c;
  // Left without a value here, since addBool stores the default at once.
  bool x, y;
  flags.addString("zeta", &a, "ws://h:7000", "zeta text");
  flags.addString("alpha", &b, "", "alpha text");
  flags.addString("secret", &c, "hidden", "never shown", true);
  flags.addBool("yes", &x, true, "yes text");
  flags.addBool("no", &y, false, "no text");
  // Registered out of order to show the sorting. An empty text default, a false boolean and a
  // hidden default print nothing after the usage.
  EXPECT_EQ(flags.listing(),
            "  -alpha string\n    \talpha text\n"
            "  -no\n    \tno text\n"
            "  -secret string\n    \tnever shown\n"
            "  -yes\n    \tyes text (default true)\n"
            "  -zeta string\n    \tzeta text (default \"ws://h:7000\")\n");
}

}  // namespace
