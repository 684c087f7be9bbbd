#pragma once

// Debian's chromium, headless, as a visitor's browser in end-to-end tests: a fresh profile in
// a temporary directory, driven over its DevTools protocol. Pages are loaded in a tab and
// JavaScript is evaluated in them; every wait is bounded. When the object goes, the browser
// and all its processes are ended and the directory removed.
//
//   headlessBrowser browser;
//   if (!browser.started()) GTEST_SKIP() << browser.whyNot();
//   ASSERT_TRUE(browser.load("http://demo.localhost:8080/page.html", 20s));
//   auto value = browser.evaluate("window.pageResult", 20s);  // JSON text, promises awaited

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace testing_support {

using namespace std::chrono_literals;

// The chromium to run: $PELORIN_CHROMIUM when set, else "chromium" on PATH; "" when none.
std::string chromiumBinary();

// True where a browser that cannot start is a failure rather than a reason to skip
// ($PELORIN_REQUIRE_BROWSER set and not "0"): CI installs chromium and must run these tests.
bool browserRequired();

// True while a process of the group pgid runs (zombies, which hold nothing, aside).
bool processGroupRunning(int pgid);
// The running processes whose command line holds text (a directory of theirs, say).
std::vector<int> processesNaming(std::string_view text);

class childProcess;

class headlessBrowser {
 public:
  explicit headlessBrowser(std::chrono::milliseconds startLimit = 30s);
  ~headlessBrowser();
  headlessBrowser(const headlessBrowser&) = delete;
  headlessBrowser& operator=(const headlessBrowser&) = delete;

  bool started() const;
  // Why the browser is not running: not installed, or it could not start (with its output).
  const std::string& whyNot() const { return whyNot_; }
  // What the browser wrote on its standard error so far, then what its pages logged on their
  // console and the exceptions they did not catch: for failure messages.
  std::string log() const;
  // The browser's process (the leader of its process group) and its temporary directory.
  int pid() const;
  const std::string& dir() const { return dir_; }

  // Opens url in a fresh tab (closing the tab of an earlier load) and waits for its load
  // event. A page that cannot be fetched fails with the browser's network error.
  Result<void> load(const std::string& url, std::chrono::milliseconds timeout);

  // The value of a JavaScript expression in the loaded page as JSON text, a promise awaited
  // ("undefined" for no value). An exception thrown, or a rejection, fails with its text.
  Result<std::string> evaluate(const std::string& expression, std::chrono::milliseconds timeout);

 private:
  struct devtools;
  std::string dir_;
  std::string whyNot_;
  std::unique_ptr<childProcess> process_;
  std::unique_ptr<devtools> devtools_;
  std::string targetId_, sessionId_;
};

}  // namespace testing_support
