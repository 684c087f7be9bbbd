/*
 * Turns a URL into socket addresses without any name lookup, and holds idle connections in a
 * vector ordered from oldest to newest. Whoever takes a connection owns it alone until keep puts
 * it back at the end.
 */
#include "net/http/connection_pool.h"

#include <algorithm>
#include <charconv>

#include "net/http/curl_transport.h"
#include "text/strings.h"

namespace net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

bool appAddress::has(const tcp::endpoint& e) const {
  return std::find(at.begin(), at.begin() + static_cast<std::ptrdiff_t>(count), e) !=
         at.begin() + static_cast<std::ptrdiff_t>(count);
}

std::optional<appAddress> connectionPool::addressOf(const url& u) {
  unsigned short port = 80;
  if (std::string p = u.port(); !p.empty()) {
    auto [end, err] = std::from_chars(p.data(), p.data() + p.size(), port);
    // Refuses text after the digits (80x), a number past 65535, which from_chars reports as out of
    // range, and 0.
    if (err != std::errc{} || end != p.data() + p.size() || port == 0) return std::nullopt;
  }
  appAddress a;
  std::string host = u.hostname();
  // The suffix has 10 characters, so a bare .localhost fails the size test while a.localhost, with
  // 11, passes.
  if (text::equalFold(host, "localhost") ||
      (host.size() > 10 &&
       text::equalFold(std::string_view(host).substr(host.size() - 10), ".localhost"))) {
    a.at[a.count++] = tcp::endpoint(asio::ip::address_v6::loopback(), port);
    a.at[a.count++] = tcp::endpoint(asio::ip::address_v4::loopback(), port);
    return a;
  }
  // An empty host must reach the parser: it would otherwise match the initial empty lastName_ and
  // yield an address that was never set.
  if (host != lastName_ || lastName_.empty()) {
    error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) return std::nullopt;
    lastName_ = std::move(host);
    lastAddress_ = address;
  }
  a.at[a.count++] = tcp::endpoint(lastAddress_, port);
  return a;
}

std::unique_ptr<appConnection> connectionPool::take(const appAddress& app) {
  for (auto i = idle_.size(); i-- > 0;) {
    if (!app.has(idle_[i]->peer)) continue;
    auto c = std::move(idle_[i]);
    idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
    return c;
  }
  return nullptr;
}

void connectionPool::keep(std::unique_ptr<appConnection> c) {
  // The front is the oldest, as the erase in take keeps the order.
  if (idle_.size() >= maxKeptConnections) idle_.erase(idle_.begin());
  idle_.push_back(std::move(c));
}

void connectionPool::dropTo(const tcp::endpoint& peer) {
  std::erase_if(idle_, [&](const auto& c) { return c->peer == peer; });
}

void connectionPool::closeAll() {
  idle_.clear();
}

}  // namespace net
