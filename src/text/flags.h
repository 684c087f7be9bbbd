#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace text {

// Command-line flags taken as -name value, --name value or -name=value, booleans bare or
// with =value. Parsing stops at the first positional argument or after a lone "--".
class flagSet {
 public:
  enum class outcome { ok, help, error };

  // Registers a text flag. With hideDefault the listing never shows the default.
  void addString(std::string name, std::string* target, std::string defaultValue, std::string usage,
                 bool hideDefault = false);
  void addBool(std::string name, bool* target, bool defaultValue, std::string usage);

  // Called on a help request and after a rejected command line.
  void setUsage(std::function<void()> usage) { usage_ = std::move(usage); }

  // Parses the arguments after the program name. Messages go to err. On help the usage
  // routine runs and the outcome is help; on a rejected command line, the message, the
  // usage routine, and error.
  outcome parse(const std::vector<std::string>& args, std::ostream& err);

  // The arguments after the flags.
  const std::vector<std::string>& positional() const { return positional_; }

  // One entry per flag in name order: "  -name string" and "    \tusage (default ...)".
  std::string listing() const;

 private:
  struct flag {
    std::string name;
    bool isBool = false;
    std::string* text = nullptr;
    bool* boolean = nullptr;
    std::string defaultText;
    bool defaultBool = false;
    std::string usage;
    bool hideDefault = false;
  };

  flag* find(const std::string& name);

  std::vector<flag> flags_;
  std::vector<std::string> positional_;
  std::function<void()> usage_;
};

}  // namespace text
