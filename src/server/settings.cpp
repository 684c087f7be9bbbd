#include "server/settings.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

#include "server/body_budget.h"
#include "text/flags.h"
#include "text/quote.h"
#include "text/strings.h"

namespace server {

namespace {

// One row serves to register the flag, to give its default and to recognise its key in a config
// file. A new setting needs a row here and code in convert that reads it.
struct flagInfo {
  const char* name;
  // Kept as text, so defaults go through the same parsing as given values. convert assigns every
  // field of serverSettings, so for loadSettings these texts win over the initialisers in the
  // struct; change both together.
  const char* defaultText;
  const char* usage;
};

// Every setting, by its flag name (also its key in the config file).
constexpr flagInfo flagTable[] = {
    {"config", "", "read settings from this file (key = value lines); flags override it"},
    {"domain", "", "base domain of the public addresses, e.g. tunnel.example.com (required)"},
    {"tunnel-listen", "127.0.0.1:7000", "address for tunnel clients (WebSocket at /connect)"},
    {"public-listen", "127.0.0.1:8080", "address for public HTTP requests"},
    {"metrics-listen", "127.0.0.1:9090",
     "loopback address for GET /metrics (Prometheus text); empty: none"},
    {"tokens", "",
     "file of accepted tokens, one per line with an optional subdomain pattern "
     "(required; reloaded on SIGHUP)"},
    {"tls-cert", "", "certificate chain (PEM) for wss on the tunnel listener"},
    {"tls-key", "", "private key (PEM) for wss on the tunnel listener"},
    {"public-tls-cert", "",
     "certificate chain (PEM) for HTTPS on the public listener; several, comma-separated, are "
     "chosen by the name the visitor asks for (reread on SIGHUP)"},
    {"public-tls-key", "", "private key (PEM) for each -public-tls-cert, in the same order"},
    {"redirect-listen", "",
     "plain-HTTP address that answers every request with a redirect to HTTPS; empty: none"},
    {"request-timeout", "60s", "time a tunnel client has to answer a public request"},
    {"max-body", "32MiB",
     "largest public request body accepted (tunnels without streams); a tunnel client's answer "
     "may carry as much"},
    {"body-memory", "",
     "memory for request and answer bodies held whole; a request that finds it full waits "
     "briefly, then gets 503 (default: a quarter of the memory, or of the cgroup's limit)"},
    {"stream-window", "262144",
     "bytes of each streamed body the server holds per stream before the other end waits "
     "(1024 to 2147483647)"},
    {"max-stream-body", "",
     "largest streamed request body (then 413, or the stream reset); empty: no limit"},
    {"header-timeout", "10s",
     "time to receive a public request's headers; also the keep-alive "
     "idle limit"},
    {"ping-interval", "30s", "ping a silent tunnel client this often; drop it after two"},
    {"write-timeout", "15s",
     "limit on writing one message to a tunnel client; a client that does not take it in time is "
     "dropped"},
    {"drain-timeout", "10s", "on SIGTERM, how long requests in flight may still finish"},
    {"access-log", "-", "access log file, - for standard error, or empty for none"},
    {"threads", "",
     "threads for the network work (default: the CPUs the process may use, at most 16)"},
    {"trusted-proxies", "",
     "address blocks (CIDR, comma-separated) of reverse proxies whose X-Forwarded-For and "
     "X-Forwarded-Proto name the visitor"},
};

const char* usageHead =
    "Usage: pelorin-server -domain DOMAIN -tokens FILE [flags]\n"
    "\n"
    "Serves pelorin tunnel clients and forwards public HTTP requests to them.\n"
    "\n"
    "Flags:\n";

const char* usageLine = "Usage: pelorin-server -domain DOMAIN -tokens FILE [flags]\n";

using textMap = std::map<std::string, std::string>;
using fileMap = std::map<std::string, configValue>;

// Registers every flag on set, writing into texts, with defaults from the config file's values.
void defineFlags(text::flagSet& set, textMap& texts, bool& version, const fileMap& defaults) {
  for (const auto& f : flagTable) {
    auto it = defaults.find(f.name);
    set.addString(f.name, &texts[f.name], it == defaults.end() ? f.defaultText : it->second.value,
                  f.usage);
  }
  set.addBool("version", &version, false, "print the version and exit");
}

// The settings nothing can stand in for, and what each is.
struct requiredSetting {
  const char* key;
  const char* what;
};
constexpr requiredSetting requiredSettings[] = {
    {"domain", "the base domain of public addresses"},
    {"tokens", "the file of accepted tokens"},
};

bool knownKey(std::string_view key) {
  return std::any_of(std::begin(flagTable), std::end(flagTable),
                     [&](const flagInfo& f) { return key == f.name; });
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// "a.pem, b.pem" as its items; empty items are dropped.
std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto comma = text.find(',');
    auto item = text::trimSpace(text.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  return out;
}

// Whether two checked listen addresses name one socket. Port 0 means "any free port", so two
// of them are two listeners.
bool sameAddress(std::string_view a, std::string_view b) {
  auto x = parseListenAddress(a), y = parseListenAddress(b);
  auto host = [](const std::string& h) -> std::string {
    return h == "localhost" ? "127.0.0.1" : lower(h);
  };
  return x && y && x->port != 0 && x->port == y->port && host(x->host) == host(y->host);
}

// Turns the texts into settings, checking each value.
Result<serverSettings> convert(const textMap& t) {
  serverSettings s;
  auto get = [&](const char* key) { return t.at(key); };
  s.configFile = get("config");
  s.domain = lower(text::trimSpace(get("domain")));
  while (s.domain.ends_with('.')) s.domain.pop_back();
  if (s.domain.empty()) return fail("missing -domain (the base domain of public addresses)");
  s.tunnelListen = get("tunnel-listen");
  s.publicListen = get("public-listen");
  s.metricsListen = get("metrics-listen");
  s.redirectListen = get("redirect-listen");
  for (const char* key : {"tunnel-listen", "public-listen", "metrics-listen", "redirect-listen"}) {
    if (t.at(key).empty() && std::string_view(key) != "tunnel-listen" &&
        std::string_view(key) != "public-listen")
      continue;
    if (auto a = parseListenAddress(t.at(key)); !a)
      return fail(std::string("-") + key + ": " + a.error().text);
  }
  s.tokensFile = get("tokens");
  if (s.tokensFile.empty()) return fail("missing -tokens (the file of accepted tokens)");
  s.tlsCert = get("tls-cert");
  s.tlsKey = get("tls-key");
  if (s.tlsCert.empty() != s.tlsKey.empty())
    return fail("-tls-cert and -tls-key go together: give both or neither");
  s.publicTlsCerts = splitList(get("public-tls-cert"));
  s.publicTlsKeys = splitList(get("public-tls-key"));
  if (s.publicTlsCerts.size() != s.publicTlsKeys.size()) {
    return fail("-public-tls-cert and -public-tls-key go together: one key for each certificate (" +
                std::to_string(s.publicTlsCerts.size()) + " certificates, " +
                std::to_string(s.publicTlsKeys.size()) + " keys)");
  }
  if (!s.redirectListen.empty() && s.publicTlsCerts.empty())
    return fail(
        "-redirect-listen redirects to HTTPS: it needs -public-tls-cert and -public-tls-key");
  s.onePort = sameAddress(s.tunnelListen, s.publicListen);
  struct durationSetting {
    const char* key;
    std::chrono::milliseconds* target;
  };
  for (auto [key, target] : {durationSetting{"request-timeout", &s.requestTimeout},
                             durationSetting{"header-timeout", &s.headerTimeout},
                             durationSetting{"ping-interval", &s.pingInterval},
                             durationSetting{"write-timeout", &s.writeTimeout},
                             durationSetting{"drain-timeout", &s.drainTimeout}}) {
    auto d = parseDuration(t.at(key));
    if (!d) return fail(std::string("-") + key + ": " + d.error().text);
    if (d->count() <= 0 && std::string_view(key) != "drain-timeout")
      return fail(std::string("-") + key + ": must be more than zero");
    *target = *d;
  }
  auto size = parseSize(get("max-body"));
  if (!size) return fail("-max-body: " + size.error().text);
  s.maxBody = *size;
  if (const std::string memory(text::trimSpace(get("body-memory"))); memory.empty()) {
    s.bodyMemory = defaultBodyMemory();
  } else {
    auto bytes = parseSize(memory);
    if (!bytes) return fail("-body-memory: " + bytes.error().text);
    if (*bytes < (1 << 20)) return fail("-body-memory: must be at least 1MiB");
    s.bodyMemory = *bytes;
  }
  {
    const std::string window(text::trimSpace(get("stream-window")));
    std::uint64_t w = 0;
    auto [ptr, ec] = std::from_chars(window.data(), window.data() + window.size(), w);
    if (ec != std::errc() || ptr != window.data() + window.size() || w < 1024 || w > 2147483647)
      return fail("-stream-window: " + text::quote(window) +
                  " is not a whole number from 1024 to 2147483647");
    s.streamWindow = static_cast<std::uint32_t>(w);
  }
  if (const std::string limit(text::trimSpace(get("max-stream-body"))); !limit.empty()) {
    auto streamSize = parseSize(limit);
    if (!streamSize) return fail("-max-stream-body: " + streamSize.error().text);
    s.maxStreamBody = *streamSize;
  }
  s.accessLog = get("access-log");
  if (const std::string threads(text::trimSpace(get("threads"))); !threads.empty()) {
    unsigned n = 0;
    auto [ptr, ec] = std::from_chars(threads.data(), threads.data() + threads.size(), n);
    if (ec != std::errc() || ptr != threads.data() + threads.size() || n < 1 || n > 1024)
      return fail("-threads: " + text::quote(threads) + " is not a whole number from 1 to 1024");
    s.threads = n;
  }
  auto proxies = parseCidrList(get("trusted-proxies"));
  if (!proxies) return fail("-trusted-proxies: " + proxies.error().text);
  s.trustedProxies = std::move(*proxies);
  return s;
}

}  // namespace

Result<std::map<std::string, configValue>> parseConfigText(std::string_view text,
                                                           std::string_view fileName) {
  fileMap out;
  int lineNo = 0;
  while (!text.empty()) {
    ++lineNo;
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    line = text::trimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    auto where = [&] { return std::string(fileName) + ":" + std::to_string(lineNo) + ": "; };
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return fail(where() + "expected key = value");
    std::string key(text::trimSpace(line.substr(0, eq)));
    std::string_view value = text::trimSpace(line.substr(eq + 1));
    if (key.empty()) return fail(where() + "missing key before =");
    if (value.starts_with('"')) {
      // A quoted value ends at its closing quote; only a comment may follow.
      auto close = value.find('"', 1);
      if (close == std::string_view::npos) return fail(where() + "unterminated quoted value");
      std::string_view rest = text::trimSpace(value.substr(close + 1));
      if (!rest.empty() && rest.front() != '#')
        return fail(where() + "unexpected text after quoted value");
      value = value.substr(1, close - 1);
    } else if (auto hash = value.find(" #"); hash != std::string_view::npos) {
      value = text::trimSpace(value.substr(0, hash));
    }
    if (auto first = out.find(key); first != out.end())
      return fail(where() + "key " + text::quote(key) + " given twice (first on line " +
                  std::to_string(first->second.line) + ")");
    out.emplace(std::move(key), configValue{std::string(value), lineNo});
  }
  return out;
}

Result<std::chrono::milliseconds> parseDuration(std::string_view text) {
  std::string_view t = text::trimSpace(text);
  std::size_t numEnd = 0;
  // Only digits and dots count as the number, so "-1s" stops at once with numEnd 0 and is refused.
  while (numEnd < t.size() && ((t[numEnd] >= '0' && t[numEnd] <= '9') || t[numEnd] == '.'))
    ++numEnd;
  double value = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + numEnd, value);
  // The ptr test catches "1.2.3s", where from_chars stops after 1.2 with characters left over.
  if (numEnd == 0 || ec != std::errc() || ptr != t.data() + numEnd)
    return fail("bad duration " + text::quote(text) + " (e.g. 60s, 500ms, 2m)");
  // The unit is not trimmed, so "10 s" fails, whereas parseSize accepts a space before its unit.
  std::string_view unit = t.substr(numEnd);
  double ms = 0;
  if (unit == "ms") {
    ms = value;
  } else if (unit.empty() || unit == "s") {
    ms = value * 1e3;
  } else if (unit == "m") {
    ms = value * 60e3;
  } else if (unit == "h") {
    ms = value * 3600e3;
  } else {
    return fail("bad duration " + text::quote(text) + " (e.g. 60s, 500ms, 2m)");
  }
  // Checked before the conversion, so that llround gets a value that fits in 64 bits. The limit is
  // about 31.7 years.
  if (ms > 1e12) return fail("duration " + text::quote(text) + " is too long");
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(ms)));
}

Result<std::uint64_t> parseSize(std::string_view text) {
  std::string_view t = text::trimSpace(text);
  std::size_t numEnd = 0;
  while (numEnd < t.size() && t[numEnd] >= '0' && t[numEnd] <= '9') ++numEnd;
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + numEnd, value);
  if (numEnd == 0 || ec != std::errc())
    return fail("bad size " + text::quote(text) + " (e.g. 32MiB, 512KiB, 1048576)");
  // Single letters are powers of two, so "64k" is 65536 while "64kB" is 64000. Names must match
  // exactly, including case.
  static constexpr std::pair<std::string_view, std::uint64_t> units[] = {
      {"", 1},
      {"B", 1},
      {"k", 1 << 10},
      {"K", 1 << 10},
      {"KiB", 1 << 10},
      {"M", 1 << 20},
      {"MiB", 1 << 20},
      {"G", 1 << 30},
      {"GiB", 1 << 30},
      {"kB", 1000},
      {"KB", 1000},
      {"MB", 1000 * 1000},
      {"GB", 1000 * 1000 * 1000}};
  std::string_view unit = text::trimSpace(t.substr(numEnd));
  for (auto [name, factor] : units) {
    if (unit != name) continue;
    // Divides because the product itself could wrap around. For GiB the largest value accepted is
    // 17179869183.
    if (value > UINT64_MAX / factor) return fail("size " + text::quote(text) + " is too large");
    return value * factor;
  }
  return fail("bad size " + text::quote(text) + " (e.g. 32MiB, 512KiB, 1048576)");
}

Result<listenAddress> parseListenAddress(std::string_view text) {
  auto bad = [&] { return fail("bad address " + text::quote(text) + " (want host:port)"); };
  // The last colon separates the port, so "[::1]:7000" splits into "[::1]" and "7000".
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return bad();
  listenAddress a;
  std::string_view host = text.substr(0, colon);
  if (host.starts_with('[')) {
    if (!host.ends_with(']') || host.size() < 3) return bad();
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    // An IPv6 address needs its brackets: in "::1:7000" the last group could belong to the address
    // or be the port.
    return bad();
  }
  a.host = host;
  std::string_view port = text.substr(colon + 1);
  // a.port has 16 bits, so from_chars itself reports 70000 as out of range.
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), a.port);
  if (port.empty() || ec != std::errc() || ptr != port.data() + port.size()) return bad();
  return a;
}

startOutcome loadSettings(const std::vector<std::string>& args, serverSettings& out,
                          std::ostream& stdOut, std::ostream& err) {
  text::flagSet first;
  textMap texts;
  bool version = false;
  defineFlags(first, texts, version, {});
  // The usage goes where the outcome says: standard output when asked for, else with the error.
  std::ostringstream usage;
  first.setUsage([&] { usage << usageHead << first.listing(); });
  switch (first.parse(args, err)) {
    case text::flagSet::outcome::help:
      stdOut << usage.str() << std::flush;
      return startOutcome::help;
    case text::flagSet::outcome::error:
      err << usage.str();
      return startOutcome::badFlags;
    case text::flagSet::outcome::ok:
      break;
  }
  if (version) {
    stdOut << "pelorin-server " PELORIN_VERSION "\n" << std::flush;
    return startOutcome::version;
  }
  if (!first.positional().empty()) {
    err << "unexpected argument: " << first.positional().front() << '\n'
        << usageHead << first.listing();
    return startOutcome::badFlags;
  }
  auto badConfig = [&](const std::string& why) {
    err << "pelorin-server: " << why << '\n';
    return startOutcome::badConfig;
  };

  fileMap fileValues;
  const std::string path = texts["config"];
  if (!path.empty()) {
    std::ifstream in(path);
    std::ostringstream content;
    if (!in || !(content << in.rdbuf()))
      return badConfig("cannot read config file " + text::quote(path));
    auto parsed = parseConfigText(content.str(), path);
    if (!parsed) return badConfig(parsed.error().text);
    fileValues = std::move(*parsed);
    // The first unknown key in the file's order, not the map's.
    const std::pair<const std::string, configValue>* unknown = nullptr;
    for (const auto& entry : fileValues) {
      if ((!knownKey(entry.first) || entry.first == "config") &&
          (!unknown || entry.second.line < unknown->second.line))
        unknown = &entry;
    }
    if (unknown)
      return badConfig(path + ":" + std::to_string(unknown->second.line) + ": unknown key " +
                       text::quote(unknown->first));
    // The file's values become the defaults; parsing the command line again lets every flag
    // given there win.
    text::flagSet second;
    texts.clear();
    defineFlags(second, texts, version, fileValues);
    std::ostringstream ignored;
    second.parse(args, ignored);
  }
  for (const auto& r : requiredSettings) {
    if (!text::trimSpace(texts[r.key]).empty()) continue;
    err << "pelorin-server: missing -" << r.key << " (" << r.what << ")\n"
        << usageLine << "Run pelorin-server --help for the flags.\n";
    return startOutcome::badConfig;
  }
  auto settings = convert(texts);
  if (!settings) {
    // "-key: why" about a value that came from the config file names the file and line.
    const std::string& why = settings.error().text;
    const auto colon = why.find(": ");
    if (why.starts_with('-') && colon != std::string::npos) {
      const std::string key = why.substr(1, colon - 1);
      auto it = fileValues.find(key);
      if (it != fileValues.end() && texts[key] == it->second.value)
        return badConfig(path + ":" + std::to_string(it->second.line) + ": " + why.substr(1));
    }
    return badConfig(why);
  }
  out = std::move(*settings);
  return startOutcome::ok;
}

}  // namespace server
