/*
 * Parses command-line flags straight into variables the caller owns. Registration writes the
 * default through the target pointer and keeps the pointer, so the target must outlive later
 * parsing. Parsing goes left to right and stores each value as it is accepted: a repeated flag
 * keeps its last value, and values stored before a rejected argument stay. The listing is built
 * from the registered defaults, not from the current values.
 */
#include "text/flags.h"

#include <algorithm>

#include "text/quote.h"

namespace text {

void flagSet::addString(std::string name, std::string* target, std::string defaultValue,
                        std::string usage, bool hideDefault) {
  *target = defaultValue;
  flag f;
  f.name = std::move(name);
  f.text = target;
  // Moved from last, once the target has its own copy.
  f.defaultText = std::move(defaultValue);
  f.usage = std::move(usage);
  f.hideDefault = hideDefault;
  flags_.push_back(std::move(f));
}

void flagSet::addBool(std::string name, bool* target, bool defaultValue, std::string usage) {
  *target = defaultValue;
  flag f;
  f.name = std::move(name);
  f.isBool = true;
  f.boolean = target;
  f.defaultBool = defaultValue;
  f.usage = std::move(usage);
  flags_.push_back(std::move(f));
}

// The first flag registered under a name wins. The pointer leads into flags_, so registering
// another flag may invalidate it.
flagSet::flag* flagSet::find(const std::string& name) {
  auto it =
      std::find_if(flags_.begin(), flags_.end(), [&](const flag& f) { return f.name == name; });
  return it == flags_.end() ? nullptr : &*it;
}

namespace {

// Gives 1, 0 or -1 for no match; spellings are exact, so "tRUE" and "" give -1.
int parseBool(const std::string& v) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return 1;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return 0;
  return -1;
}

}  // namespace

flagSet::outcome flagSet::parse(const std::vector<std::string>& args, std::ostream& err) {
  auto reject = [&](const std::string& message) {
    err << message << '\n';
    if (usage_) usage_();
    return outcome::error;
  };
  positional_.clear();
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" is too short for a flag and stays as a positional argument.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags and is dropped
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return reject("bad flag syntax: " + arg);
    // Step past the flag now, so that args[i] is its possible value further down.
    ++i;

    std::string value;
    bool hasValue = false;
    // The first "=" splits, so "name=a=b" gives "a=b".
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name.resize(eq);
    }

    flag* f = find(name);
    if (!f) {
      // Reached after the lookup fails, so a registered "h" or "help" takes precedence.
      if (name == "help" || name == "h") {
        if (usage_) usage_();
        return outcome::help;
      }
      return reject("flag provided but not defined: -" + name);
    }
    if (f->isBool) {
      // A bare boolean leaves the next argument alone: in "-on false", "false" becomes positional.
      if (!hasValue) {
        *f->boolean = true;
      } else if (int b = parseBool(value); b >= 0) {
        *f->boolean = b == 1;
      } else {
        return reject("invalid boolean value " + quote(value) + " for -" + name + ": parse error");
      }
      continue;
    }
    // The next argument is taken even if it starts with a dash.
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return reject("flag needs an argument: -" + name);
    *f->text = value;
  }
  positional_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return outcome::ok;
}

std::string flagSet::listing() const {
  // Sorting pointers leaves the registration order in flags_ untouched.
  std::vector<const flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](auto a, auto b) { return a->name < b->name; });
  std::string out;
  for (const flag* f : sorted) {
    out += "  -" + f->name;
    if (!f->isBool) out += " string";
    out += "\n    \t" + f->usage;
    if (f->isBool && f->defaultBool) out += " (default true)";
    if (!f->isBool && !f->defaultText.empty() && !f->hideDefault) {
      out += " (default " + quote(f->defaultText) + ")";
    }
    out += '\n';
  }
  return out;
}

}  // namespace text
