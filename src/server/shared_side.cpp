// The shared listener: tunnel clients and visitors on one port. The first request's head
// decides: an upgrade at /connect that names no subdomain in its Host goes to the tunnel side,
// everything else to the public side, which keeps the connection from then on.

#include "server/handoff.h"
#include "server/routing.h"
#include "server/tls_credentials.h"
#include "server/tunnel_side.h"

namespace server {

namespace {

template <class Stream>
class sharedDoor : public std::enable_shared_from_this<sharedDoor<Stream>> {
  static constexpr bool overTls = std::is_same_v<Stream, tlsStream>;

 public:
  sharedDoor(serverState& st, Stream&& stream, tlsHold tls, std::string peer)
      : st_(st), stream_(std::move(stream)), tls_(std::move(tls)), peer_(std::move(peer)) {}

  void start() {
    beast::get_lowest_layer(stream_).expires_after(st_.settings.headerTimeout);
    if constexpr (overTls) {
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (ec) return self->close();
                                self->readHead();
                              });
    } else {
      readHead();
    }
  }

 private:
  void readHead() {
    // The public side's limits, so that what it would refuse is refused the same way.
    head_.parser = std::make_unique<http::request_parser<http::empty_body>>();
    head_.parser->header_limit(requestHeadLimit);
    head_.parser->body_limit(st_.settings.maxBody);
    http::async_read_header(
        stream_, head_.buffer, *head_.parser,
        [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->route(ec); });
  }

  void route(beast::error_code ec) {
    const auto& req = head_.parser->get();
    if (!ec && isTunnelRequest(req[http::field::host], req.target(), st_.settings.domain)) {
      auto request = head_.parser->release();
      if constexpr (overTls) {
        serveTunnelUpgrade(st_, std::move(stream_), std::move(tls_), std::move(request),
                           std::move(peer_));
      } else {
        serveTunnelUpgrade(st_, std::move(stream_), std::move(request), std::move(peer_));
      }
      return;
    }
    // The public side answers what could not be read, as on its own listener.
    head_.ec = ec;
    if constexpr (overTls) {
      servePublicRequest(st_, std::move(stream_), std::move(tls_), std::move(head_));
    } else {
      servePublicRequest(st_, std::move(stream_), std::move(head_));
    }
  }

  void close() {
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(stream_).close();
  }

  serverState& st_;
  Stream stream_;
  tlsHold tls_;
  std::string peer_;
  requestHead head_;
};

}  // namespace

void serveSharedClient(serverState& st, tcp::socket socket, const tlsCredentials* tls) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  std::string peer = peerOf(socket);
  if (!tls) {
    std::make_shared<sharedDoor<plainStream>>(st, plainStream(std::move(socket)), nullptr,
                                              std::move(peer))
        ->start();
    return;
  }
  auto context = tls->current();
  auto stream = tlsStream(std::move(socket), *context);
  std::make_shared<sharedDoor<tlsStream>>(st, std::move(stream), std::move(context),
                                          std::move(peer))
      ->start();
}

}  // namespace server
