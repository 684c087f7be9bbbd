#pragma once

// Proxies for tests, on 127.0.0.1. Whatever destination a client asks for, they connect
// to 127.0.0.1 at the port the test gave, so a client can name any host (tunnel.test)
// without a name lookup, and then relay bytes both ways.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class relayProxy {
 public:
  virtual ~relayProxy();
  int port() const { return port_; }
  // What clients asked for, one entry per connection: "host:port".
  std::vector<std::string> destinations() const;
  // The Proxy-Authorization header values (HTTP) or "user:password" pairs (SOCKS5) seen.
  std::vector<std::string> credentials() const;

 protected:
  explicit relayProxy(int targetPort);
  // Runs the proxy's own exchange on a fresh client socket; returns false to drop it.
  virtual bool greet(int fd) = 0;
  void record(std::string destination, std::string credential);
  // Starts taking connections; derived classes call it last in their constructors, so
  // that no connection meets a half-built proxy.
  void start();
  // Ends every connection and thread; derived classes call it first in their destructors.
  void stop();
  int targetPort_;

 private:
  void acceptLoop();
  void serve(int fd);

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<std::string> destinations_, credentials_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// An HTTP proxy that understands CONNECT. With a non-empty required credential it answers
// 407 to a CONNECT without "Proxy-Authorization: Basic <base64 of it>".
class testConnectProxy : public relayProxy {
 public:
  explicit testConnectProxy(int targetPort, std::string requiredUserPassword = "");
  ~testConnectProxy() override;
  std::string url(const std::string& userinfo = "") const;

 private:
  bool greet(int fd) override;
  std::string required_;
};

// A SOCKS5 proxy (RFC 1928 CONNECT) with optional user name and password (RFC 1929).
class testSocks5Proxy : public relayProxy {
 public:
  testSocks5Proxy(int targetPort, std::string user = "", std::string password = "");
  ~testSocks5Proxy() override;
  std::string url(const std::string& userinfo = "") const;

 private:
  bool greet(int fd) override;
  std::string user_, password_;
};

}  // namespace testing_support
