#include "server/server.h"

#include <sys/resource.h>

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <csignal>
#include <iostream>
#include <thread>
#include <vector>

#include "base/cpu_count.h"
#include "server/state.h"

namespace server {

namespace {

// Many idle public connections need many descriptors: take what the hard limit allows.
void raiseDescriptorLimit() {
  rlimit lim{};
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
  // A strand of its own: the accept loop and the close at shutdown never overlap.
  auto acceptor = std::make_shared<tcp::acceptor>(asio::make_strand(ioc));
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
  void waitDrained() {
    if (st_.inFlight.load() > 0 && std::chrono::steady_clock::now() < deadline_)
      return poll(&shutdown::waitDrained);
    if (st_.inFlight.load() > 0)
      logEvent("drain timeout: " + std::to_string(st_.inFlight.load()) + " requests cut short");
    for (auto& t : st_.tunnels.all()) t->goAway();
    deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    waitClosed();
  }

  void waitClosed() {
    if (st_.tunnels.size() > 0 && std::chrono::steady_clock::now() < deadline_)
      return poll(&shutdown::waitClosed);
    flushLogs(st_, true);
    logEvent("stopped");
    st_.ioc.stop();
  }

  void poll(void (shutdown::*next)()) {
    timer_.expires_after(std::chrono::milliseconds(20));
    timer_.async_wait(
        [self = shared_from_this(), next](boost::system::error_code) { ((*self).*next)(); });
  }

  serverState& st_;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors_;
  asio::steady_timer timer_;
  std::chrono::steady_clock::time_point deadline_;
};

void reloadTokens(serverState& st) {
  auto tokens = tokenSet::load(st.settings.tokensFile);
  if (!tokens) {
    logEvent("tokens not reloaded, keeping the old set: " + tokens.error().text);
  } else {
    logEvent("tokens reloaded: " + std::to_string(tokens->size()) + " tokens");
    st.setTokens(std::move(*tokens));
  }
  if (auto r = st.accessLog.reopen(); !r) logEvent(r.error().text);
}

void watchSignals(serverState& st, asio::signal_set& signals,
                  std::shared_ptr<class shutdown> stop) {
  signals.async_wait([&st, &signals, stop](boost::system::error_code ec, int sig) {
    if (ec) return;
    if (sig == SIGHUP) {
      reloadTokens(st);
    } else if (!st.draining) {
      stop->begin();
    } else {
      logEvent("second stop signal: stopping now");
      st.ioc.stop();
      return;
    }
    watchSignals(st, signals, stop);
  });
}

}  // namespace

void acceptLoop(serverState& st, std::shared_ptr<tcp::acceptor> acceptor,
                std::function<void(tcp::socket)> onSocket) {
  acceptor->async_accept(
      asio::make_strand(st.ioc), [&st, acceptor, onSocket = std::move(onSocket)](
                                     boost::system::error_code ec, tcp::socket socket) mutable {
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
        if (ec) {
          // Out of descriptors or memory: wait a moment instead of spinning.
          logEvent("accept failed: " + ec.message());
          auto timer = std::make_shared<asio::steady_timer>(acceptor->get_executor(),
                                                            std::chrono::milliseconds(100));
          timer->async_wait([&st, acceptor, timer,
                             onSocket = std::move(onSocket)](boost::system::error_code) mutable {
            acceptLoop(st, acceptor, std::move(onSocket));
          });
          return;
        }
        onSocket(std::move(socket));
        acceptLoop(st, acceptor, std::move(onSocket));
      });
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
  auto tokens = tokenSet::load(s.tokensFile);
  if (!tokens) return startFailure(tokens.error().text);
  st.setTokens(std::move(*tokens));
  if (auto r = st.accessLog.open(s.accessLog); !r) return startFailure(r.error().text);

  std::unique_ptr<asio::ssl::context> tls;
  if (!s.tlsCert.empty()) {
    tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                     asio::ssl::context::no_tlsv1_1);
    boost::system::error_code ec;
    tls->use_certificate_chain_file(s.tlsCert, ec);
    if (ec) return startFailure("-tls-cert " + s.tlsCert + ": " + ec.message());
    tls->use_private_key_file(s.tlsKey, asio::ssl::context::pem, ec);
    if (ec) return startFailure("-tls-key " + s.tlsKey + ": " + ec.message());
  }

  auto tunnelAcceptor = listen(ioc, s.tunnelListen, false, "-tunnel-listen");
  if (!tunnelAcceptor) return startFailure(tunnelAcceptor.error().text);
  auto publicAcceptor = listen(ioc, s.publicListen, false, "-public-listen");
  if (!publicAcceptor) return startFailure(publicAcceptor.error().text);
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors = {*tunnelAcceptor, *publicAcceptor};
  if (!s.metricsListen.empty()) {
    auto metricsAcceptor = listen(ioc, s.metricsListen, true, "-metrics-listen");
    if (!metricsAcceptor) return startFailure(metricsAcceptor.error().text);
    acceptors.push_back(*metricsAcceptor);
  }

  auto* tlsContext = tls.get();
  acceptLoop(st, *tunnelAcceptor, [&st, tlsContext](tcp::socket sock) {
    serveTunnelClient(st, std::move(sock), tlsContext);
  });
  acceptLoop(st, *publicAcceptor,
             [&st](tcp::socket sock) { servePublicClient(st, std::move(sock)); });
  if (acceptors.size() > 2) {
    acceptLoop(st, acceptors[2],
               [&st](tcp::socket sock) { serveMetricsClient(st, std::move(sock)); });
  }

  logEvent(std::string("tunnel listener on ") + (tls ? "wss://" : "ws://") +
           boundAddress(**tunnelAcceptor) + "/connect");
  logEvent("public listener on http://" + boundAddress(**publicAcceptor) + " for *." + s.domain);
  if (acceptors.size() > 2)
    logEvent("metrics on http://" + boundAddress(*acceptors[2]) + "/metrics");
  // A thread per CPU the process may use (its affinity and its cgroup's quota, not the host's
  // count): more only take turns on the same CPUs. Without -threads, at most 16 as before.
  const unsigned threads = s.threads > 0 ? s.threads : std::min(cpus::usable(), 16u);
  logEvent("threads: " + std::to_string(threads));
  logEvent("tokens: " + std::to_string(st.tokens()->size()));

  asio::signal_set signals(ioc, SIGINT, SIGTERM, SIGHUP);
  auto stop = std::make_shared<class shutdown>(st, acceptors);
  watchSignals(st, signals, stop);

  flushLogsEverySecond(st);

  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
  flushLogs(st, true);
  return 0;
}

}  // namespace server
