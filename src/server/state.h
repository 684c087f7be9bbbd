#pragma once

// Shared by the server's Asio files only: it pulls in Asio.

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/cpu_count.h"
#include "base/mutex.h"
#include "server/body_budget.h"
#include "server/log_limiter.h"
#include "server/logs.h"
#include "server/metrics.h"
#include "server/settings.h"
#include "server/tokens.h"
#include "server/tunnels.h"
#include "server/visitor_access.h"

namespace server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// The executor of one io_context, named as it is: passing it on copies a pointer, where a
// type-erased one would copy and query a wrapper at every operation.
using executor = asio::io_context::executor_type;
using tcpSocket = asio::basic_stream_socket<tcp, executor>;
using steadyTimer =
    asio::basic_waitable_timer<std::chrono::steady_clock,
                               asio::wait_traits<std::chrono::steady_clock>, executor>;

// A thread per CPU the process may use (its affinity and its cgroup's quota, not the host's
// count): more only take turns on the same CPUs. Without -threads, at most 16.
inline unsigned threadsFor(const serverSettings& s) {
  return s.threads > 0 ? s.threads : std::min(cpus::usable(), 16u);
}

// Half the network threads may compute password hashes at once.
inline int hashSlotsFor(const serverSettings& s) {
  return static_cast<int>(std::max(1u, threadsFor(s) / 2));
}

// One io_context per network thread, each run by that thread alone: whatever runs on one needs
// no strand, and a tunnel and the visitors moved to it share a thread, so that passing work
// between them wakes no other thread.
class ioContexts {
 public:
  explicit ioContexts(unsigned count) {
    for (unsigned i = 0; i < std::max(count, 1u); ++i) all_.push_back(std::make_unique<context>());
  }
  // Every context's services stop (and drop their handlers) before any context goes, since
  // an object of one may be held by a handler of another.
  ~ioContexts() {
    for (auto& c : all_) c->shutdown();
  }

  // The first: listeners, signals and timers of the whole server.
  asio::io_context& main() { return *all_.front(); }
  // The next one in turn, for a new connection.
  asio::io_context& next() {
    return *all_[next_.fetch_add(1, std::memory_order_relaxed) % all_.size()];
  }
  std::size_t size() const { return all_.size(); }
  asio::io_context& operator[](std::size_t i) { return *all_[i]; }
  void stop() {
    for (auto& c : all_) c->stop();
  }

 private:
  // The hint tells Asio one thread runs it: a handler posted from that thread is queued
  // without a lock or a wake-up.
  struct context : asio::io_context {
    context() : asio::io_context(1) {}
    using asio::io_context::shutdown;
  };
  std::vector<std::unique_ptr<context>> all_;
  std::atomic<unsigned> next_{0};
};

// What every connection of the server shares. Lives as long as the io_context runs.
class serverState {
 public:
  explicit serverState(const serverSettings& s)
      : settings(s),
        visitorHashes(hashSlotsFor(s)),
        bodyMemory(s.bodyMemory ? s.bodyMemory : defaultBodyMemory()),
        contexts(threadsFor(s)),
        ioc(contexts.main()) {}
  ~serverState() {
    // Connections still queued in the io_context end with it, while everything else here
    // is still alive for their destructors; the registry lets go of the tunnels first.
    for (auto& t : tunnels.all()) tunnels.release(*t);
  }

  const serverSettings& settings;
  tunnelRegistry tunnels;
  serverMetrics metrics;
  logFile accessLog;
  loginCache visitorLogins;
  hashSlots visitorHashes;
  // Refused tunnel clients: a line per address and cause every ten seconds, with a count.
  logLimiter refusals{std::chrono::seconds(10)};
  // Request and answer bodies held whole.
  bodyBudget bodyMemory;
  std::atomic<bool> draining{false};
  std::atomic<int> inFlight{0};  // public requests between their headers and their answer

  std::shared_ptr<const tokenSet> tokens() const {
    base::lock lock(mu_);
    return tokens_;
  }
  void setTokens(tokenSet t) {
    auto p = std::make_shared<const tokenSet>(std::move(t));
    base::lock lock(mu_);
    tokens_ = std::move(p);
  }

  // A fresh request id, unique for the life of the process.
  std::string newRequestId() { return std::to_string(nextRequest_.fetch_add(1) + 1); }

  // Public connections register how to stop them, so that a drain can close idle ones.
  std::uint64_t addConnection(std::function<void()> stop) {
    base::lock lock(mu_);
    connections_.emplace(++nextConnection_, std::move(stop));
    return nextConnection_;
  }
  void removeConnection(std::uint64_t id) {
    base::lock lock(mu_);
    connections_.erase(id);
  }
  void stopConnections() {
    std::map<std::uint64_t, std::function<void()>> all;
    {
      base::lock lock(mu_);
      all = connections_;
    }
    for (auto& [id, stop] : all) stop();
  }

 private:
  mutable base::mutex mu_;
  std::shared_ptr<const tokenSet> tokens_ GUARDED_BY(mu_);
  std::atomic<std::uint64_t> nextRequest_{0};
  std::map<std::uint64_t, std::function<void()>> connections_ GUARDED_BY(mu_);
  std::uint64_t nextConnection_ GUARDED_BY(mu_) = 0;

 public:
  // Last, so that they go first.
  ioContexts contexts;
  asio::io_context& ioc;  // contexts.main()
};

// Accepts connections for as long as the acceptor is open, each on the next io_context in turn;
// onSocket runs there.
void acceptLoop(serverState& st, std::shared_ptr<tcp::acceptor> acceptor,
                std::function<void(tcpSocket)> onSocket);

// Writes out the access log and the refusals' counts every second, until the io_context stops;
// flushLogs does it once (atEnd: with every count held back, for the server's end).
void flushLogsEverySecond(serverState& st);
void flushLogs(serverState& st, bool atEnd);

class tlsCredentials;

// Serve one connection of the given listener; tls is null for plain TCP.
void serveTunnelClient(serverState& st, tcpSocket socket, const tlsCredentials* tls);
void servePublicClient(serverState& st, tcpSocket socket, const tlsCredentials* tls);
void serveMetricsClient(serverState& st, tcpSocket socket);
// The shared listener: tunnel clients and visitors on one port.
void serveSharedClient(serverState& st, tcpSocket socket, const tlsCredentials* tls);
// The plain-HTTP listener that sends every visitor to HTTPS on httpsPort.
void serveRedirectClient(serverState& st, tcpSocket socket, unsigned httpsPort);

}  // namespace server
