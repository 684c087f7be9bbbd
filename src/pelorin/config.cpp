#include "pelorin/config.h"

#include <charconv>
#include <cstdint>

#include "net/url/url.h"
#include "text/flags.h"
#include "text/quote.h"
#include "text/strings.h"

namespace {

constexpr std::string_view usageText =
    "pelorin exposes a local web app through " PELORIN_BASE_DOMAIN
    ".\n"
    "\n"
    "Usage:\n"
    "  pelorin <port>\n"
    "  pelorin 8000\n"
    "  pelorin --subdomain api 3000\n"
    "  pelorin --local http://127.0.0.1:5173\n"
    "  pelorin --plain 8000\n"
    "  pelorin --debug 8000\n"
    "\n"
    "Flags:\n";

std::string envOr(const environment& env, const char* name, std::string fallback) {
  std::string v = env(name);
  return v.empty() ? fallback : v;
}

// An optional sign and ASCII digits whose value fits in a signed 64-bit integer.
bool isInteger(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  // from_chars takes a leading minus but not a plus, so only the plus is dropped. A value past the
  // 64-bit range, such as 9223372036854775808, sets ec and is refused.
  std::string number(s[0] == '-' ? s : digits);
  std::int64_t value;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  return ec == std::errc() && end == number.data() + number.size();
}

}  // namespace

std::variant<commandLine, int> parseCommandLine(const std::vector<std::string>& args,
                                                const environment& env, std::ostream& err) {
  commandLine cl;
  settings& s = cl.values;
  text::flagSet flags;
  flags.addString("server", &s.server, envOr(env, "PELORIN_SERVER", PELORIN_DEFAULT_SERVER),
                  "server websocket base URL");
  // Secrets never show in the listing, whatever the environment holds.
  flags.addString("token", &s.token, env("PELORIN_TOKEN"), "auth token", true);
  flags.addString("local", &s.local, "", "local app URL, e.g. http://127.0.0.1:3000");
  flags.addString("domain", &s.domain, envOr(env, "PELORIN_DOMAIN", PELORIN_BASE_DOMAIN),
                  "base domain for display");
  flags.addString("subdomain", &s.subdomain, env("PELORIN_SUBDOMAIN"),
                  "fixed subdomain; auto-generated when empty");
  flags.addString("secret", &s.secret, env("PELORIN_SECRET"),
                  "secret used for deterministic random subdomain", true);
  flags.addBool("plain", &s.plain, false, "print only the public URL without dashboard");
  // Only the exact value 1 turns this on from the environment; "true" does not.
  flags.addBool("debug", &s.debug, env("PELORIN_DEBUG") == "1",
                "show connection errors in dashboard");

  // Built after the last flag is added, so the listing has them all, and before parse, whose usage
  // callback prints it.
  cl.usage = std::string(usageText) + flags.listing();
  flags.setUsage([&] { err << cl.usage << std::flush; });
  switch (flags.parse(args, err)) {
    case text::flagSet::outcome::help:
      return 0;
    case text::flagSet::outcome::error:
      return 2;
    case text::flagSet::outcome::ok:
      break;
  }
  cl.positional = flags.positional();
  return cl;
}

std::string normalizeLocal(std::string_view arg) {
  std::string_view s = text::trimSpace(arg);
  if (s.empty()) return "http://127.0.0.1:3000";
  // Tested before the scheme, or 8000 would only get a scheme in front and be read as a host
  // instead of a port.
  if (isInteger(s)) return "http://127.0.0.1:" + std::string(s);
  if (s.find("://") == std::string_view::npos) return "http://" + std::string(s);
  return std::string(s);
}

// The flag wins and is returned as typed, without normalizing. Of the positional arguments only
// the first counts; with neither, the result is empty.
std::string localTarget(const commandLine& cl) {
  if (!cl.values.local.empty()) return cl.values.local;
  if (cl.positional.empty()) return "";
  return normalizeLocal(cl.positional.front());
}

std::string publicURL(const settings& s) {
  return "https://" + s.subdomain + "." + s.domain;
}

// The target may carry a password in its URL, so it is redacted before it goes into the message.
std::string badLocalTarget(std::string_view target) {
  return "bad local target: " + text::quote(net::redactPassword(target));
}
