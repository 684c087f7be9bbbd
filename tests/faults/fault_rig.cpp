/*
 * Runs the client as a child process, plain or inside a dashboard session, and turns what it emits
 * into values that tests can compare. Requests go out through a tunnel peer as JSON; collect()
 * reads the answers back, decodes them and records ids and payloads under one mutex, and the
 * duplicate and secret checks read that record. Screen and output helpers poll until a deadline,
 * from the dashboard or from log files in a temporary directory. For leak checks, a sample taken
 * after warmUp() is the base that settledUse() and backNear() compare with.
 */
#include "faults/fault_rig.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "text/base64.h"

namespace faults {

namespace json = boost::json;
using namespace testing_support;

namespace {

// Resident memory counts only without sanitizers: ASan keeps freed memory in quarantine on
// purpose.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool countMemory = false;
#else
constexpr bool countMemory = true;
#endif

// A file that cannot be opened reads as an empty string, so output can be polled before the logs
// exist.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// Nothing is escaped here: id, path and method must not contain quotes or backslashes.
std::string requestJSON(std::string_view id, std::string_view path, std::string_view bodyB64,
                        std::string_view method) {
  std::string m = R"({"type":"request","id":")";
  m.append(id).append(R"(","method":")").append(method);
  m.append(R"(","scheme":"https","host":"k3f9a01c.example.test","path":")").append(path);
  m.append(R"(","header":{"Accept":["*/*"]},"body_b64":")").append(bodyB64).append("\"}");
  return m;
}

// The first byte marks a final text frame. Server frames are unmasked, so the length byte keeps
// its top bit clear and holds up to 125 itself; 126 and 127 announce a 2-byte or 8-byte length.
std::string textFrame(std::string_view payload) {
  std::string f = "\x81";
  std::uint64_t n = payload.size();
  if (n <= 125) {
    f += static_cast<char>(n);
  } else if (n <= 0xffff) {
    f += '\x7e';
    // The high byte goes first: 300 bytes is 0x012c and is sent as 01 2c.
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xff);
  } else {
    f += '\x7f';
    for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((n >> shift) & 0xff);
  }
  f.append(payload);
  return f;
}

// Only a payload that is not a JSON object gives nullopt. A field that is absent or of the wrong
// type keeps its default, so a missing status reads as 0.
std::optional<answer> decodeAnswer(std::string_view payload) {
  boost::system::error_code ec;
  auto v = json::parse(payload, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto& o = v.as_object();
  answer a;
  if (auto* id = o.if_contains("id"); id && id->is_string()) a.id = id->as_string();
  if (auto* s = o.if_contains("status_code"); s && s->is_int64()) a.status = s->as_int64();
  if (auto* b = o.if_contains("body_b64"); b && b->is_string()) {
    // The marker makes an undecodable body differ from an empty one when a test compares it.
    a.body = text::base64Decode(std::string_view(b->as_string())).value_or("<bad base64>");
  }
  if (auto* e = o.if_contains("error"); e && e->is_string()) a.error = std::string(e->as_string());
  return a;
}

faultRig::faultRig(options opts) : opts_(std::move(opts)) {
  // mkdtemp writes the final name into this array, so it cannot be a string literal. If it fails,
  // dir_ stays empty and the destructor removes nothing.
  char tmpl[] = "/tmp/pelorin-faults-XXXXXX";
  if (::mkdtemp(tmpl) != nullptr) dir_ = tmpl;
  std::string local = opts_.local.empty() ? app.url() : opts_.local;
  std::string serverURL = opts_.serverURL.empty() ? server.url() : opts_.serverURL;
  std::vector<std::string> args = {"-subdomain", "k3f9a01c", "-server",
                                   serverURL,    "-token",   std::string(secretToken)};
  args.insert(args.end(), opts_.extraArgs.begin(), opts_.extraArgs.end());
  args.push_back(local);
  if (opts_.dashboard) {
    dashboardSession::options d;
    d.width = 160;  // wide enough that an error line is not wrapped
    for (const auto& [name, value] : opts_.env) {
      if (value) d.env.push_back(name + "=" + *value);
    }
    d.stderrFile = dir_ + "/stderr";
    d.outputLog = dir_ + "/pane";
    args.insert(args.begin(), "-debug");
    dash_ = std::make_unique<dashboardSession>(args, d);
  } else {
    // Plain mode needs the program path as its first argument; the dashboard session is given the
    // options alone.
    args.insert(args.begin(), {pelorinBinary(), "-plain"});
    plain_ = std::make_unique<childProcess>(args, childProcess::options{.env = opts_.env});
  }
}

// The client's owners go first, before the directory that holds its logs. The app and server
// members are destroyed after this body, so they outlast both. The error_code overload keeps a
// failed removal from throwing out of the destructor.
faultRig::~faultRig() {
  plain_.reset();
  dash_.reset();
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

int faultRig::pid() {
  if (plain_) return plain_->pid();
  // The pid file is written just before the client starts.
  for (int i = 0; i < 200; ++i) {
    if (int p = dash_->pid(); p > 0) return p;
    std::this_thread::sleep_for(25ms);
  }
  return -1;
}

bool faultRig::alive() {
  // A zero timeout only polls: no exit result yet means the process still runs.
  if (plain_) return !plain_->wait(0ms).has_value();
  return ::kill(pid(), 0) == 0 && dash_->screenText().find("EXIT:") == std::string::npos;
}

std::optional<processUse> faultRig::use() {
  return sampleProcess(pid());
}

std::shared_ptr<tunnelPeer> faultRig::nextSession(std::chrono::milliseconds timeout) {
  auto peer = server.accept(timeout);
  if (!peer) ADD_FAILURE() << "no session came up; client output:\n" << allOutput();
  return peer;
}

std::vector<answer> faultRig::collect(tunnelPeer& peer, std::size_t n,
                                      std::chrono::milliseconds timeout) {
  // One deadline covers all n answers: with a 10 s timeout, answers that took 4 s leave 6 s for
  // the rest. When it passes, the caller gets a shorter vector and must check its size.
  auto until = std::chrono::steady_clock::now() + timeout;
  std::vector<answer> got;
  while (got.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    auto m = peer.nextMessage(left);
    if (!m) break;
    auto a = decodeAnswer(m->payload);
    // A message that does not decode fails the test but does not count towards n, so reading goes
    // on.
    if (!a) {
      ADD_FAILURE() << "not an answer: " << m->payload.substr(0, 200);
      continue;
    }
    a->frames = m->frames;
    {
      std::lock_guard lock(mu_);
      ++answered_[a->id];
      // Large bodies are not kept: only their start can hold an error text.
      payloads_.append(m->payload, 0, std::min<std::size_t>(m->payload.size(), 4096));
      // The newline keeps a search from matching across two payloads.
      payloads_ += '\n';
    }
    got.push_back(std::move(*a));
  }
  return got;
}

bool faultRig::warmUp(tunnelPeer& peer, int n) {
  // The route stays registered afterwards, so later probes can use "/warm" too.
  app.route("/warm", [](peers::exchange& ex) {
    ex.stall(100ms);
    ex.reply(200, {}, "warm");
  });
  std::string batch;
  // Warm-up requests also count in the dashboard's total: 8 of them, 6 cases and a probe make ttl
  // 15.
  for (int i = 0; i < n; ++i) batch += textFrame(requestJSON("warm-" + std::to_string(i), "/warm"));
  peer.sendRaw(batch);
  auto got = collect(peer, static_cast<std::size_t>(n), 30s);
  EXPECT_EQ(got.size(), static_cast<std::size_t>(n)) << "warm-up not answered";
  return got.size() == static_cast<std::size_t>(n);
}

std::optional<answer> faultRig::ask(tunnelPeer& peer, const std::string& id, std::string_view path,
                                    std::chrono::milliseconds timeout) {
  // The next answer to arrive is taken, whatever its id. Answers still due from earlier requests
  // must be collected first, or the id check fails.
  peer.sendText(requestJSON(id, path));
  auto got = collect(peer, 1, timeout);
  // A timeout is not a test failure here; the caller decides what a missing answer means.
  if (got.empty()) return std::nullopt;
  EXPECT_EQ(got[0].id, id);
  return got[0];
}

std::map<std::string, int> faultRig::answered() const {
  std::lock_guard lock(mu_);
  return answered_;
}

std::vector<std::string> faultRig::duplicates() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [id, n] : answered_) {
    // Counts run over all sessions of the rig, so a test that reuses an id is reported here as
    // well.
    if (n > 1) out.push_back(id);
  }
  return out;
}

std::optional<counters> faultRig::screenCounters() {
  // "ttl 12       opn 0        err 1"
  std::string screen = dash_->screenText();
  std::size_t at = screen.find("ttl ");
  if (at == std::string::npos) return std::nullopt;
  std::istringstream line(screen.substr(at, screen.find('\n', at) - at));
  std::string ttl, opn, err;
  counters c;
  // The labels are read as words between the numbers, so the sample line gives 12, 0 and 1. A
  // partly drawn line fails a read or a label check and yields nullopt, not half-filled counters.
  if (!(line >> ttl >> c.total >> opn >> c.open >> err >> c.errors) || opn != "opn" ||
      err != "err") {
    return std::nullopt;
  }
  return c;
}

bool faultRig::waitForCounters(const counters& want, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  std::optional<counters> seen;
  while (std::chrono::steady_clock::now() < until) {
    seen = screenCounters();
    // All three values must match in the same reading; an unreadable screen compares unequal and
    // is polled again.
    if (seen == want) return true;
    std::this_thread::sleep_for(100ms);
  }
  ADD_FAILURE() << "counters on the screen: "
                << (seen ? std::to_string(seen->total) + "/" + std::to_string(seen->open) + "/" +
                               std::to_string(seen->errors)
                         : "none")
                << ", want " << want.total << "/" << want.open << "/" << want.errors << "\n"
                << dash_->screenText();
  return false;
}

bool faultRig::waitForScreen(const std::string& text, std::chrono::milliseconds timeout) {
  return dash_->waitForText(text, timeout);
}

bool faultRig::waitForDrawn(const std::string& text, std::chrono::milliseconds timeout) {
  return waitForDrawn(std::vector<std::string>{text}, timeout);
}

bool faultRig::waitForDrawn(const std::vector<std::string>& texts,
                            std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The output accumulates, so text from earlier in the run matches at once; waiting twice for
    // the same error does not prove that it came twice. The search comes before the deadline
    // check, so even a zero timeout looks once.
    std::string all = allOutput();
    for (const auto& t : texts) {
      if (all.find(t) != std::string::npos) return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(100ms);
  }
}

std::string faultRig::allOutput() {
  if (plain_) return plain_->out() + plain_->err();
  return readFile(dir_ + "/pane") + readFile(dir_ + "/stderr");
}

std::string faultRig::allAnswers() const {
  std::lock_guard lock(mu_);
  return payloads_;
}

std::optional<processUse> settledUse(faultRig& rig, const processUse& base, int fdMargin,
                                     long rssMarginKiB, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  std::optional<processUse> now;
  for (;;) {
    now = rig.use();
    // A vanished process ends the wait at once, and backNear() reports the nullopt as a failure.
    if (!now) return now;
    // Memory that backNear does not count is not waited for either.
    bool memoryBack = !countMemory || now->rssKiB <= base.rssKiB + rssMarginKiB;
    if (now->fds <= base.fds + fdMargin && memoryBack) return now;
    // On timeout the last sample is returned although it is over the margins; the verdict is left
    // to backNear(), which should get the same margins.
    if (std::chrono::steady_clock::now() >= until) return now;
    std::this_thread::sleep_for(100ms);
  }
}

::testing::AssertionResult backNear(const processUse& base, const std::optional<processUse>& now,
                                    int fdMargin, long rssMarginKiB) {
  if (!now) return ::testing::AssertionFailure() << "the client is gone";
  // Only growth fails, and the limit itself passes: with a base of 20 descriptors and a margin of
  // 2, 22 is accepted and 23 is not.
  if (now->fds > base.fds + fdMargin || (countMemory && now->rssKiB > base.rssKiB + rssMarginKiB)) {
    return ::testing::AssertionFailure() << base.text() << " -> " << now->text();
  }
  return ::testing::AssertionSuccess() << base.text() << " -> " << now->text();
}

}  // namespace faults
