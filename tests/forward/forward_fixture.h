#pragma once

// Calls `handle` directly, as a session does, against a local app of the tests' own, and
// records what it hands to the connection (from the client's loop).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/http/http_client.h"
#include "net/url/url.h"
#include "peers/local_app.h"
#include "pelorin/forward.h"
#include "pelorin/response_writer.h"
#include "pelorin/stats.h"
#include "protocol/messages.h"
#include "support/own_loop.h"
#include "text/base64.h"

// Sets (or, with nullopt, removes) an environment variable for the life of the object.
class scopedEnv {
 public:
  scopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~scopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  scopedEnv(const scopedEnv&) = delete;
  scopedEnv& operator=(const scopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Records every Response with the counters as they stood when it was written.
class recordingWriter : public responseWriter {
 public:
  struct record {
    protocol::Response resp;
    std::uint64_t errorsAtWrite = 0;
    std::int64_t openAtWrite = 0;
  };

  explicit recordingWriter(tunnelStats& stats) : stats_(stats) {}

  void writeResponse(protocol::Response r, std::function<void()> written) override {
    {
      std::lock_guard lock(mu_);
      written_.push_back({std::move(r), stats_.errors.load(), stats_.open.load()});
    }
    written();
    std::lock_guard lock(mu_);
    ++completed_;
    changed_.notify_all();
  }
  std::vector<record> written() const {
    std::lock_guard lock(mu_);
    return written_;
  }
  // Every Response once n writes have completed (open lowered), or after 90 s what there is.
  std::vector<record> awaitCount(std::size_t n) const {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, std::chrono::seconds(90), [&] { return completed_ >= n; });
    return written_;
  }

 private:
  tunnelStats& stats_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<record> written_;
  std::size_t completed_ = 0;
};

class forwardTest : public ::testing::Test {
 protected:
  peers::localApp app;
  tunnelStats stats;
  std::shared_ptr<recordingWriter> writer = std::make_shared<recordingWriter>(stats);
  std::shared_ptr<net::httpClient> client = testing_support::sessionClientOnOwnLoop();

  net::url local(const std::string& suffix = "") const { return parse(app.url() + suffix); }

  static net::url parse(const std::string& text) {
    auto u = net::parseURL(text);
    EXPECT_TRUE(u) << text;
    return u ? *u : net::url{};
  }

  protocol::Request request(std::string method, std::string path, protocol::HeaderMap header = {},
                            std::string_view body = "") {
    protocol::Request r;
    r.Type = "request";
    r.ID = "req-" + std::to_string(++seq_);
    r.Method = std::move(method);
    r.Scheme = "https";
    r.Host = "k3f9a01c.pelorin.dev";
    r.Path = std::move(path);
    r.Header = std::move(header);
    r.BodyB64 = text::base64Encode(body);
    return r;
  }

  // Runs one request the way the session does (total and open counted first) and returns the
  // one Response it wrote.
  recordingWriter::record forward(protocol::Request r, const net::url& to) {
    auto before = writer->written().size();
    stats.total.fetch_add(1);
    stats.open.fetch_add(1);
    handle(writer, client, to, stats, std::move(r));
    auto after = writer->awaitCount(before + 1);
    EXPECT_EQ(after.size(), before + 1) << "exactly one Response per request";
    return after.empty() ? recordingWriter::record{} : after.back();
  }
  recordingWriter::record forward(protocol::Request r) { return forward(std::move(r), local()); }

  static std::string body(const protocol::Response& r) {
    auto b = text::base64Decode(r.BodyB64);
    EXPECT_TRUE(b);
    return b ? *b : "";
  }

 private:
  int seq_ = 0;
};
