#include "server/server.h"

#include <sys/resource.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <csignal>
#include <iostream>
#include <thread>
#include <vector>

#include "base/cpu_count.h"
#include "server/state.h"
#include "server/tls_credentials.h"

namespace server {

namespace {

// Many idle public connections need many descriptors: take what the hard limit allows.
void raiseDescriptorLimit() {
  rlimit lim{};
  // A failure is ignored: the server then runs with the limit it already has.
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

Result<std::shared_ptr<tcp::acceptor>> listen(asio::io_context& ioc, const std::string& text,
                                              bool loopbackOnly, const char* what) {
  auto a = parseListenAddress(text);
  if (!a) return fail(std::string(what) + ": " + a.error().text);
  boost::system::error_code ec;
  auto address = asio::ip::make_address(a->host == "localhost" ? "127.0.0.1" : a->host, ec);
  if (ec) return fail(std::string(what) + ": not an IP address: " + a->host);
  if (loopbackOnly && !address.is_loopback())
    return fail(std::string(what) + ": " + text + " is not a loopback address");
  // On the main context, whose one thread runs the accept loop and the close at shutdown.
  auto acceptor = std::make_shared<tcp::acceptor>(ioc);
  const tcp::endpoint ep(address, a->port);
  if (acceptor->open(ep.protocol(), ec); !ec)
    if (acceptor->set_option(tcp::acceptor::reuse_address(true), ec); !ec)
      if (acceptor->bind(ep, ec); !ec)
        acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(std::string("cannot listen on ") + text + " (" + what + "): " + ec.message());
  return acceptor;
}

std::string boundAddress(const tcp::acceptor& a) {
  boost::system::error_code ec;
  auto ep = a.local_endpoint(ec);
  if (ep.address().is_v6())
    return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// Stops the server in order: no new connections, requests in flight finish (up to the drain
// timeout), then tunnels close with 1001, then the threads end.
class shutdown : public std::enable_shared_from_this<shutdown> {
 public:
  shutdown(serverState& st, std::vector<std::shared_ptr<tcp::acceptor>> acceptors)
      : st_(st), acceptors_(std::move(acceptors)), timer_(st.ioc) {}

  // draining is set before the sessions are told, so one that is just finishing an answer closes
  // instead of reading another request. The acceptors close on their own strands, where their
  // accept handlers run.
  void begin() {
    st_.draining = true;
    for (auto& a : acceptors_) {
      asio::post(a->get_executor(), [a] {
        boost::system::error_code ignored;
        a->close(ignored);
      });
    }
    st_.stopConnections();
    logEvent("stopping: " + std::to_string(st_.inFlight.load()) + " requests in flight");
    deadline_ = std::chrono::steady_clock::now() + st_.settings.drainTimeout;
    waitDrained();
  }

 private:
  // Repeats through poll() until no request is in flight or the deadline passes. Tunnels are told
  // to go only afterwards, because the awaited answers come through them.
  void waitDrained() {
    if (st_.inFlight.load() > 0 && std::chrono::steady_clock::now() < deadline_)
      return poll(&shutdown::waitDrained);
    if (st_.inFlight.load() > 0)
      logEvent("drain timeout: " + std::to_string(st_.inFlight.load()) + " requests cut short");
    for (auto& t : st_.tunnels.all()) t->goAway();
    // Tunnels get 2 seconds to leave, about 100 polls of 20 ms, before the io_context is stopped
    // anyway.
    deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    waitClosed();
  }

  void waitClosed() {
    if (st_.tunnels.size() > 0 && std::chrono::steady_clock::now() < deadline_)
      return poll(&shutdown::waitClosed);
    flushLogs(st_, true);
    logEvent("stopped");
    st_.contexts.stop();
  }

  // The pending handler's shared_ptr keeps this object alive between polls; next is the step to
  // repeat.
  void poll(void (shutdown::*next)()) {
    timer_.expires_after(std::chrono::milliseconds(20));
    timer_.async_wait(
        [self = shared_from_this(), next](boost::system::error_code) { ((*self).*next)(); });
  }

  serverState& st_;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors_;
  steadyTimer timer_;
  std::chrono::steady_clock::time_point deadline_;
};

// Certificates of one or both sides, reread on SIGHUP.
using credentialList = std::vector<tlsCredentials*>;

void reloadCertificates(const credentialList& all) {
  for (auto* c : all) {
    if (auto r = c->reload(); !r)
      logEvent("certificates not reloaded, keeping the old ones: " + r.error().text);
    else
      logEvent(c->what() + " reloaded: " + c->summary());
  }
}

void reloadTokens(serverState& st) {
  auto tokens = tokenSet::load(st.settings.tokensFile);
  if (!tokens) {
    logEvent("tokens not reloaded, keeping the old set: " + tokens.error().text);
  } else {
    // Logged once in force, so that whoever waits for the line finds the new set.
    const auto count = tokens->size();
    st.setTokens(std::move(*tokens));
    logEvent("tokens reloaded: " + std::to_string(count) + " tokens");
  }
  if (auto r = st.accessLog.reopen(); !r) logEvent(r.error().text);
}

void watchSignals(serverState& st, asio::signal_set& signals, std::shared_ptr<class shutdown> stop,
                  const credentialList& certificates) {
  signals.async_wait([&st, &signals, stop, &certificates](boost::system::error_code ec, int sig) {
    if (ec) return;
    if (sig == SIGHUP) {
      reloadTokens(st);
      reloadCertificates(certificates);
    } else if (!st.draining) {
      stop->begin();
    } else {
      logEvent("second stop signal: stopping now");
      st.contexts.stop();
      return;
    }
    watchSignals(st, signals, stop, certificates);
  });
}

void acceptNext(serverState& st, std::shared_ptr<tcp::acceptor> acceptor,
                std::shared_ptr<std::function<void(tcpSocket)>> onSocket) {
  acceptor->async_accept(st.contexts.next(), [&st, acceptor, onSocket](boost::system::error_code ec,
                                                                       tcpSocket socket) {
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors or memory: wait a moment instead of spinning.
      logEvent("accept failed: " + ec.message());
      auto timer = std::make_shared<asio::steady_timer>(acceptor->get_executor(),
                                                        std::chrono::milliseconds(100));
      timer->async_wait([&st, acceptor, timer, onSocket](boost::system::error_code) {
        acceptNext(st, acceptor, onSocket);
      });
      return;
    }
    // The connection's work runs on the thread of its own context.
    auto ex = socket.get_executor();
    asio::post(
        ex, [onSocket, socket = std::move(socket)]() mutable { (*onSocket)(std::move(socket)); });
    acceptNext(st, acceptor, onSocket);
  });
}

}  // namespace

void acceptLoop(serverState& st, std::shared_ptr<tcp::acceptor> acceptor,
                std::function<void(tcpSocket)> onSocket) {
  acceptNext(st, std::move(acceptor),
             std::make_shared<std::function<void(tcpSocket)>>(std::move(onSocket)));
}

int runServer(const serverSettings& s) {
  std::signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();
  auto startFailure = [](const std::string& why) {
    std::cerr << "pelorin-server: " << why << '\n';
    return 1;
  };

  serverState st(s);
  auto& ioc = st.ioc;
  // Taken over before anything is announced: a SIGHUP sent as soon as the listener lines
  // appear (a reload right after start) must reload, not kill. Signals that come before the
  // watch begins wait for it.
  asio::signal_set signals(ioc, SIGINT, SIGTERM, SIGHUP);
  auto tokens = tokenSet::load(s.tokensFile);
  if (!tokens) return startFailure(tokens.error().text);
  st.setTokens(std::move(*tokens));
  if (auto r = st.accessLog.open(s.accessLog); !r) return startFailure(r.error().text);

  // Each side's certificates; on one port both sides share one set, chosen by name.
  std::vector<certificateFiles> tunnelFiles, publicFiles;
  if (!s.tlsCert.empty()) tunnelFiles.push_back({s.tlsCert, s.tlsKey});
  for (std::size_t i = 0; i < s.publicTlsCerts.size(); ++i)
    publicFiles.push_back({s.publicTlsCerts[i], s.publicTlsKeys[i]});
  if (s.onePort) {
    publicFiles.insert(publicFiles.end(), tunnelFiles.begin(), tunnelFiles.end());
    tunnelFiles.clear();
  }
  std::unique_ptr<tlsCredentials> tunnelTls, publicTls;
  credentialList certificates;
  for (auto [files, target, what] :
       {std::tuple{&tunnelFiles, &tunnelTls, "-tls-cert"},
        std::tuple{&publicFiles, &publicTls,
                   s.publicTlsCerts.empty() ? "-tls-cert" : "-public-tls-cert"}}) {
    if (files->empty()) continue;
    auto loaded = tlsCredentials::load(*files, what);
    if (!loaded) return startFailure(loaded.error().text);
    *target = std::move(*loaded);
    certificates.push_back(target->get());
  }

  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  auto open = [&](const std::string& address, bool loopbackOnly, const char* what,
                  std::function<void(tcpSocket)> serve) -> Result<std::string> {
    auto a = listen(ioc, address, loopbackOnly, what);
    if (!a) return std::unexpected(a.error());
    acceptors.push_back(*a);
    acceptLoop(st, *a, std::move(serve));
    return boundAddress(**a);
  };
  const char* tunnelScheme =
      s.onePort ? (publicTls ? "wss://" : "ws://") : (tunnelTls ? "wss://" : "ws://");
  const char* publicScheme = publicTls ? "https://" : "http://";
  Result<std::string> tunnelAt, publicAt;
  if (s.onePort) {
    publicAt = tunnelAt = open(
        s.publicListen, false, "-public-listen",
        [&st, t = publicTls.get()](tcpSocket sock) { serveSharedClient(st, std::move(sock), t); });
  } else {
    tunnelAt = open(
        s.tunnelListen, false, "-tunnel-listen",
        [&st, t = tunnelTls.get()](tcpSocket sock) { serveTunnelClient(st, std::move(sock), t); });
    if (tunnelAt)
      publicAt =
          open(s.publicListen, false, "-public-listen", [&st, t = publicTls.get()](tcpSocket sock) {
            servePublicClient(st, std::move(sock), t);
          });
  }
  if (!tunnelAt) return startFailure(tunnelAt.error().text);
  if (!publicAt) return startFailure(publicAt.error().text);
  boost::system::error_code ignored;
  const unsigned httpsPort = acceptors.back()->local_endpoint(ignored).port();
  Result<std::string> redirectAt, metricsAt;
  if (!s.redirectListen.empty()) {
    redirectAt = open(
        s.redirectListen, false, "-redirect-listen",
        [&st, httpsPort](tcpSocket sock) { serveRedirectClient(st, std::move(sock), httpsPort); });
    if (!redirectAt) return startFailure(redirectAt.error().text);
  }
  if (!s.metricsListen.empty()) {
    metricsAt = open(s.metricsListen, true, "-metrics-listen",
                     [&st](tcpSocket sock) { serveMetricsClient(st, std::move(sock)); });
    if (!metricsAt) return startFailure(metricsAt.error().text);
  }

  logEvent("tunnel listener on " + std::string(tunnelScheme) + *tunnelAt + "/connect" +
           (s.onePort ? " (one port for both sides)" : ""));
  logEvent("public listener on " + std::string(publicScheme) + *publicAt + " for *." + s.domain);
  for (auto* c : certificates) logEvent(c->what() + ": " + c->summary());
  if (!s.redirectListen.empty())
    logEvent("redirect listener on http://" + *redirectAt + " to https, port " +
             std::to_string(httpsPort));
  if (!s.metricsListen.empty()) logEvent("metrics on http://" + *metricsAt + "/metrics");
  logEvent("threads: " + std::to_string(st.contexts.size()));
  logEvent("tokens: " + std::to_string(st.tokens()->size()));

  auto stop = std::make_shared<class shutdown>(st, acceptors);
  watchSignals(st, signals, stop, certificates);

  flushLogsEverySecond(st);

  // Each context is kept running while it has nothing to do, until the server stops them all.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> idle;
  std::vector<std::thread> pool;
  for (std::size_t i = 1; i < st.contexts.size(); ++i) {
    idle.push_back(asio::make_work_guard(st.contexts[i]));
    pool.emplace_back([&st, i] { st.contexts[i].run(); });
  }
  ioc.run();
  st.contexts.stop();
  for (auto& t : pool) t.join();
  flushLogs(st, true);
  return 0;
}

}  // namespace server
