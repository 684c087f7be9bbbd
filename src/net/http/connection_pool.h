#pragma once

// Our connections to the app over plain HTTP/1.1, for the transport that carries hops on them
// (http1_transport.cpp). Included only by .cpp files of src/net: it brings in Asio.

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/url/url.h"

namespace net {

// Where the app listens: the address the URL names, or for localhost, which names this
// machine and no other, both loopback addresses, IPv6 first as libcurl tries them.
struct appAddress {
  std::array<boost::asio::ip::tcp::endpoint, 2> at;
  std::size_t count = 0;

  bool has(const boost::asio::ip::tcp::endpoint& e) const;
};

// One connection of ours to the app.
struct appConnection {
  explicit appConnection(boost::asio::io_context& io) : sock(io) {}
  boost::asio::ip::tcp::socket sock;
  boost::asio::ip::tcp::endpoint peer;
  std::unique_ptr<char[]> buffer;  // taken at the first read
  bool reused = false;
};

// The kept-alive connections to the app, the newest 64 at most, and which of its addresses
// answered last. A kept connection is not checked before it is reused: the hop that finds it
// closed says so (dropTo) and tries once more on a new one.
class connectionPool {
 public:
  // The app's addresses for u: a port and an IP address, or localhost; nullopt when u names
  // a host to look up (libcurl's to carry) or a port that cannot be.
  std::optional<appAddress> addressOf(const url& u);

  // The newest kept connection to one of app's addresses, taken out; nullptr when none.
  std::unique_ptr<appConnection> take(const appAddress& app);
  // Keeps c for a later hop; past the limit the oldest kept one closes.
  void keep(std::unique_ptr<appConnection> c);
  // A kept-alive connection to peer turned out closed: the others kept as long are likely
  // closed too, and go.
  void dropTo(const boost::asio::ip::tcp::endpoint& peer);
  // Closes every kept connection.
  void closeAll();

  // The address a connection was last made to: tried first next time.
  const boost::asio::ip::tcp::endpoint& lastConnected() const { return lastConnected_; }
  void connected(const boost::asio::ip::tcp::endpoint& peer) { lastConnected_ = peer; }

 private:
  std::vector<std::unique_ptr<appConnection>> idle_;  // the newest last
  boost::asio::ip::tcp::endpoint lastConnected_;
  // The address of the host named last: an app is most often at one address.
  std::string lastName_;
  boost::asio::ip::address lastAddress_;
};

}  // namespace net
