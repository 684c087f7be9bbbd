/*
 * Runs a headless Chromium in a temporary directory and drives it over its DevTools WebSocket. The
 * constructor finds the binary, starts it, reads the socket's URL from its error output and
 * connects. A reader thread then sorts incoming messages into answers, events and console lines,
 * and call() and waitEvent() wait for them under one mutex. load() opens a fresh tab and
 * evaluate() runs in the tab it left. The destructor ends the browser's processes before it
 * removes the directory.
 */
#include "support/browser.h"

#include <unistd.h>

#include <boost/json.hpp>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "net/ws/websocket.h"
#include "support/child_process.h"
#include "support/own_loop.h"
#include "support/ws_reading.h"

namespace testing_support {

namespace json = boost::json;
namespace fs = std::filesystem;
using steadyClock = std::chrono::steady_clock;

std::string chromiumBinary() {
  // A set PELORIN_CHROMIUM decides alone: if it names nothing executable the result is empty, and
  // PATH is not searched.
  if (const char* chosen = std::getenv("PELORIN_CHROMIUM"); chosen && *chosen) {
    return access(chosen, X_OK) == 0 ? chosen : "";
  }
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path && *path ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // The shell reads an empty PATH entry as the current directory; here it is passed over.
    if (dir.empty()) continue;
    std::string candidate = dir + "/chromium";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

bool browserRequired() {
  const char* v = std::getenv("PELORIN_REQUIRE_BROWSER");
  // Unset, empty and "0" mean no; any other value means yes.
  return v && *v && std::string_view(v) != "0";
}

namespace {

// "pid (comm) state ppid pgrp ..." of a process; comm may hold blanks and parentheses.
struct procStat {
  char state = 0;
  int ppid = 0, pgrp = 0;
};

std::optional<procStat> readStat(const fs::path& proc) {
  std::ifstream in(proc / "stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The last parenthesis ends the name, whatever the name holds. In "42 (a) b) S 1 42" the rest is
  // " S 1 42", which gives state S, parent 1 and group 42.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  procStat s;
  if (!(rest >> s.state >> s.ppid >> s.pgrp)) return std::nullopt;
  return s;
}

template <class Visit>
void eachRunningProcess(Visit visit) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    // Entries of /proc that are processes have names made of digits alone.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = readStat(entry.path());
    // A process may end between the listing and the read, and is then skipped. State Z has ended
    // too and just waits for its parent to collect it, so it does not count as running.
    if (stat && stat->state != 'Z') visit(std::stoi(name), entry.path(), *stat);
  }
}

}  // namespace

bool processGroupRunning(int pgid) {
  bool found = false;
  eachRunningProcess([&](int, const fs::path&, const procStat& s) { found |= s.pgrp == pgid; });
  return found;
}

std::vector<int> processesNaming(std::string_view text) {
  std::vector<int> pids;
  eachRunningProcess([&](int pid, const fs::path& proc, const procStat&) {
    std::ifstream in(proc / "cmdline", std::ios::binary);
    // The arguments are separated by zero bytes, so text has to lie within one of them to match.
    // An empty text matches every process, which matters because the destructor kills what this
    // returns.
    const std::string cmdline((std::istreambuf_iterator<char>(in)), {});
    if (cmdline.find(text) != std::string::npos) pids.push_back(pid);
  });
  return pids;
}

namespace {

// Command parameters, built member by member (GCC 12 misreads Boost.JSON's value_ref lists).
json::object params(std::initializer_list<std::pair<std::string_view, json::value>> members) {
  json::object o;
  for (const auto& [k, v] : members) o[k] = v;
  return o;
}

// A missing member and one that is not a string both give "".
std::string member(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : "";
}

}  // namespace

// The browser's DevTools WebSocket: commands by id, and the events that came so far.
struct headlessBrowser::devtools {
  std::shared_ptr<net::websocket::connection> ws;
  testing_support::wsInbox inbox{ws};
  std::thread reader;
  // Guards answers, events, ended, lastId and console, which the reader thread shares with the
  // callers.
  std::mutex mu;
  std::condition_variable changed;
  std::map<std::int64_t, json::object> answers;
  std::deque<json::object> events;
  // Set once, when the connection is over, to the reason; waits check it so that they do not sit
  // out their deadline.
  std::optional<std::string> ended;
  std::int64_t lastId = 0;
  std::string console;  // what pages logged and threw, one line each

  explicit devtools(std::shared_ptr<net::websocket::connection> c) : ws(std::move(c)) {
    // Started in the body, when every member the thread uses has been built.
    reader = std::thread([this] { read(); });
  }
  ~devtools() {
    // Closing comes first: the reader leaves its loop when the inbox has ended, and join waits for
    // that.
    ws->close();
    reader.join();
  }

  void read() {
    for (;;) {
      auto m = inbox.next();
      if (!m && !inbox.ended()) continue;  // a quiet minute: the browser is still there
      std::lock_guard lock(mu);
      // Wakes every waiter, as no answer or event can come after this.
      if (!m) {
        ended = m.error().text;
        changed.notify_all();
        return;
      }
      json::error_code ec;
      json::value v = json::parse(*m, ec);
      if (ec || !v.is_object()) continue;
      json::object& o = v.as_object();
      // A message with an id answers a command; one with a method and no id is an event.
      if (auto* id = o.if_contains("id"); id && id->is_int64()) {
        answers[id->as_int64()] = std::move(o);
      } else if (o.contains("method")) {
        // Console events are kept as text and not queued, so waitEvent() does not see them.
        if (!noteConsole(o)) events.push_back(std::move(o));
      }
      changed.notify_all();
    }
  }

  // Keeps a console message or an uncaught exception of a page as a line of console.
  bool noteConsole(const json::object& event) {
    // Runs on the reader thread with mu held by read(), so it appends to console without locking.
    auto* method = event.if_contains("method");
    auto* p = event.if_contains("params");
    if (!method || !method->is_string() || !p || !p->is_object()) return false;
    const json::object& params = p->as_object();
    if (method->as_string() == "Runtime.consoleAPICalled") {
      std::string line = "console." + member(params, "type") + ":";
      if (auto* args = params.if_contains("args"); args && args->is_array()) {
        for (const auto& a : args->as_array()) {
          if (!a.is_object()) continue;
          auto* v = a.as_object().if_contains("value");
          // Plain values are printed and objects give their description: console.log("a", 3)
          // becomes "console.log: a 3".
          line += " " + (v ? (v->is_string() ? std::string(v->as_string()) : json::serialize(*v))
                           : member(a.as_object(), "description"));
        }
      }
      console += line + "\n";
      return true;
    }
    if (method->as_string() == "Runtime.exceptionThrown") {
      auto* d = params.if_contains("exceptionDetails");
      auto* e = d && d->is_object() ? d->as_object().if_contains("exception") : nullptr;
      console += "uncaught: " +
                 (e && e->is_object() ? member(e->as_object(), "description") : std::string("?")) +
                 "\n";
      return true;
    }
    return false;
  }

  // The "result" of a command, or the browser's error message for it.
  Result<json::object> call(std::string_view method, json::object params,
                            const std::string& sessionId, steadyClock::time_point deadline) {
    json::object command;
    std::int64_t id = 0;
    {
      // The lock is let go before the write, so the reader can go on filing messages meanwhile.
      std::lock_guard lock(mu);
      id = ++lastId;
    }
    command["id"] = id;
    command["method"] = method;
    command["params"] = std::move(params);
    // Without a session the command goes to the browser itself, as Browser.close and the Target
    // commands do.
    if (!sessionId.empty()) command["sessionId"] = sessionId;
    if (auto w = testing_support::writeAndWait(*ws, json::serialize(command), 5s); !w) {
      return fail(std::string(method) + ": " + w.error().text);
    }
    std::unique_lock lock(mu);
    // Each call waits for its own id, so answers may come in any order. The write above has its
    // own limit of 5 s, apart from the deadline.
    if (!changed.wait_until(lock, deadline, [&] { return answers.contains(id) || ended; })) {
      return fail(std::string(method) + ": no answer in time");
    }
    // The answer is looked for before the end is reported, so one that came just before the
    // connection ended still counts.
    if (!answers.contains(id)) return fail(std::string(method) + ": " + *ended);
    json::object answer = std::move(answers[id]);
    answers.erase(id);
    if (auto* e = answer.if_contains("error")) {
      return fail(std::string(method) + ": " + json::serialize(*e));
    }
    auto* result = answer.if_contains("result");
    // A command that succeeds without a result object gives an empty object, not an error.
    return result && result->is_object() ? result->as_object() : json::object{};
  }

  // Waits for an event of the session that pred accepts; the events before it are dropped.
  template <class Pred>
  bool waitEvent(const std::string& sessionId, Pred pred, steadyClock::time_point deadline) {
    std::unique_lock lock(mu);
    // The predicate runs with mu held, so pred must not call back into call(). Events of other
    // sessions are dropped as well. The end of the connection also wakes the wait, and the last
    // test turns that into false.
    return changed.wait_until(lock, deadline, [&] {
      while (!events.empty()) {
        json::object e = std::move(events.front());
        events.pop_front();
        auto* s = e.if_contains("sessionId");
        if (s && s->is_string() && s->as_string() == sessionId && pred(e)) return true;
      }
      return ended.has_value();
    }) && !ended;
  }
};

// On a failure the reason goes to whyNot_ and devtools_ stays null, while the directory and
// process made so far are left to the destructor.
headlessBrowser::headlessBrowser(std::chrono::milliseconds startLimit) {
  const std::string binary = chromiumBinary();
  if (binary.empty()) {
    const char* chosen = std::getenv("PELORIN_CHROMIUM");
    whyNot_ = chosen && *chosen
                  ? "PELORIN_CHROMIUM names no program: " + std::string(chosen)
                  : "chromium is not installed: scripts/setup browser installs it (or set "
                    "PELORIN_CHROMIUM)";
    return;
  }
  // mkdtemp writes the chosen name over the X's, so it needs an array it can change.
  char templ[] = "/tmp/pelorin-browser-XXXXXX";
  if (!mkdtemp(templ)) {
    whyNot_ = "cannot make a temporary directory for the browser";
    return;
  }
  dir_ = templ;
  // Port 0 lets the system choose a free port, so browsers can run side by side; the choice is
  // read back from the error output below.
  std::vector<std::string> argv = {
      binary,
      "--headless",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-proxy-server",  // every page of a test is on loopback, whatever the environment says
      "--user-data-dir=" + dir_ + "/profile",
      "--remote-debugging-address=127.0.0.1",
      "--remote-debugging-port=0"};
  // Chromium's sandbox refuses to run as root; anyone else keeps it.
  if (geteuid() == 0) argv.push_back("--no-sandbox");
  argv.push_back("about:blank");
  // Its crash reports and caches stay in the directory, not in the user's home.
  childProcess::options opts;
  opts.env["HOME"] = dir_;
  opts.env["XDG_CONFIG_HOME"] = dir_ + "/config";
  opts.env["XDG_CACHE_HOME"] = dir_ + "/cache";
  process_ = std::make_unique<childProcess>(argv, opts);

  // One deadline covers the wait for the line, its end and the connection.
  const auto deadline = steadyClock::now() + startLimit;
  constexpr std::string_view listening = "DevTools listening on ";
  std::string url;
  if (process_->waitForErr(listening, startLimit)) {
    // The line's end may come in a later write.
    while (url.empty() && steadyClock::now() < deadline) {
      const std::string err = process_->err();
      // The URL runs from the end of the marker to the line break; without a line break it may
      // still be cut short, so the loop reads again.
      const std::size_t at = err.find(listening) + listening.size();
      const std::size_t eol = err.find('\n', at);
      if (eol != std::string::npos)
        url = err.substr(at, eol - at);
      else
        std::this_thread::sleep_for(10ms);
    }
  }
  if (url.empty()) {
    whyNot_ = "chromium could not start (" + binary + "):\n" + process_->err();
    return;
  }
  net::websocket::dialOptions how;
  how.timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steadyClock::now());
  how.env = [](const char*) { return std::string(); };  // no proxy for loopback
  auto ws = testing_support::dialOnOwnLoop(url, how);
  if (!ws) {
    whyNot_ = "chromium started but its DevTools at " + url + " refused: " + ws.error().text +
              "\n" + process_->err();
    return;
  }
  devtools_ = std::make_unique<devtools>(std::move(*ws));
}

headlessBrowser::~headlessBrowser() {
  // Noted now, because devtools_ is reset before the process is waited for.
  const bool asked = devtools_ != nullptr;
  if (devtools_) {
    // Asked to close, the browser ends its own processes; whatever is left is killed below.
    (void)devtools_->call("Browser.close", {}, "", steadyClock::now() + 2s);
    devtools_.reset();
  }
  if (process_) {
    // A browser that was asked gets 5 s to end by itself; one that could not be asked is killed at
    // once.
    if (!asked || !process_->wait(5s)) process_->signal(SIGKILL);
    // The renderers and helpers share the browser's process group. Its crash handlers run in
    // sessions of their own and end soon after it; their command line names the directory.
    // All are gone before the directory is removed, and before the process's output is read
    // to its end, which they could hold open.
    const int group = process_->pid();
    ::kill(-group, SIGKILL);
    const auto limit = steadyClock::now() + 5s;
    while ((processGroupRunning(group) || !processesNaming(dir_).empty()) &&
           steadyClock::now() < limit) {
      std::this_thread::sleep_for(10ms);
    }
    // What outlived the wait is killed one by one, since the signal to the group does not reach
    // processes in other sessions.
    for (int pid : processesNaming(dir_)) ::kill(pid, SIGKILL);
    process_.reset();
  }
  if (!dir_.empty()) {
    std::error_code ec;
    // The error code keeps a failed removal from throwing out of the destructor.
    fs::remove_all(dir_, ec);
  }
}

bool headlessBrowser::started() const {
  // devtools_ is set in the constructor's last step, so it stands for the whole start.
  return devtools_ != nullptr;
}

int headlessBrowser::pid() const {
  return process_ ? process_->pid() : -1;
}

std::string headlessBrowser::log() const {
  std::string log = process_ ? process_->err() : "";
  if (devtools_) {
    // The reader thread may be adding a line at this moment.
    std::lock_guard lock(devtools_->mu);
    if (!devtools_->console.empty()) log += "--- the pages' console\n" + devtools_->console;
  }
  return log;
}

Result<void> headlessBrowser::load(const std::string& url, std::chrono::milliseconds timeout) {
  if (!devtools_) return fail("the browser is not running: " + whyNot_);
  // All the commands and the wait for the page share this one deadline.
  const auto deadline = steadyClock::now() + timeout;
  // The tab of the load before is closed, so each page starts in a tab of its own. Its answer is
  // ignored and the ids are cleared either way.
  if (!targetId_.empty()) {
    (void)devtools_->call("Target.closeTarget", params({{"targetId", json::string(targetId_)}}), "",
                          deadline);
    targetId_.clear();
    sessionId_.clear();
  }
  // The tab starts blank so that the events can be switched on before the real navigation begins.
  auto target =
      devtools_->call("Target.createTarget", params({{"url", "about:blank"}}), "", deadline);
  if (!target) return std::unexpected(target.error());
  targetId_ = member(*target, "targetId");
  // With flatten, the tab's messages travel on this same socket marked with its sessionId, which
  // call() sends and waitEvent() compares.
  auto attached = devtools_->call(
      "Target.attachToTarget", params({{"targetId", json::string(targetId_)}, {"flatten", true}}),
      "", deadline);
  if (!attached) return std::unexpected(attached.error());
  sessionId_ = member(*attached, "sessionId");
  // Runtime.enable also starts the console and exception events that noteConsole() keeps.
  for (auto method : {"Page.enable", "Runtime.enable"}) {
    if (auto r = devtools_->call(method, {}, sessionId_, deadline); !r) {
      return std::unexpected(r.error());
    }
  }
  // The wait below needs these events, as they carry the loaderId that tells one navigation from
  // another.
  if (auto r = devtools_->call("Page.setLifecycleEventsEnabled", params({{"enabled", true}}),
                               sessionId_, deadline);
      !r) {
    return std::unexpected(r.error());
  }
  auto navigated =
      devtools_->call("Page.navigate", params({{"url", json::string(url)}}), sessionId_, deadline);
  if (!navigated) return std::unexpected(navigated.error());
  // A refused connection or an unknown host is no protocol error: the command succeeds and names
  // the trouble in errorText.
  if (auto e = member(*navigated, "errorText"); !e.empty()) return fail(url + ": " + e);
  // The load event of this navigation, not of the blank page before it.
  const std::string loaderId = member(*navigated, "loaderId");
  const bool loaded = devtools_->waitEvent(
      sessionId_,
      [&](const json::object& e) {
        if (member(e, "method") != "Page.lifecycleEvent") return false;
        auto* p = e.if_contains("params");
        return p && p->is_object() && member(p->as_object(), "name") == "load" &&
               member(p->as_object(), "loaderId") == loaderId;
      },
      deadline);
  if (!loaded) return fail(url + ": the page did not finish loading in time");
  return {};
}

Result<std::string> headlessBrowser::evaluate(const std::string& expression,
                                              std::chrono::milliseconds timeout) {
  // A session id exists only after load() has attached to a tab, so devtools_ is set from here on.
  if (sessionId_.empty()) return fail("no page is loaded");
  // awaitPromise waits for a promise to settle, and returnByValue brings the value itself instead
  // of a handle to it.
  auto r = devtools_->call("Runtime.evaluate",
                           params({{"expression", json::string(expression)},
                                   {"awaitPromise", true},
                                   {"returnByValue", true}}),
                           sessionId_, steadyClock::now() + timeout);
  if (!r) return std::unexpected(r.error());
  if (auto* thrown = r->if_contains("exceptionDetails"); thrown && thrown->is_object()) {
    const json::object& details = thrown->as_object();
    auto* exception = details.if_contains("exception");
    std::string text = member(details, "text");
    if (exception && exception->is_object()) {
      // The description, which for an Error holds its message and stack, is preferred to the
      // general text.
      if (auto d = member(exception->as_object(), "description"); !d.empty()) text = d;
    }
    return fail(expression + " threw: " + text);
  }
  auto* result = r->if_contains("result");
  if (!result || !result->is_object()) return std::string("undefined");
  auto* value = result->as_object().if_contains("value");
  // The value comes back as JSON text: 1 + 1 gives 2, while a string keeps its quotes. A result
  // without a value, as for undefined, gives the word undefined.
  return value ? json::serialize(*value) : std::string("undefined");
}

}  // namespace testing_support
