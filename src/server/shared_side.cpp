// The shared listener: tunnel clients and visitors on one port. The first request's head
// decides: an upgrade at /connect that names no subdomain in its Host goes to the tunnel side,
// everything else to the public side, which keeps the connection from then on.

#include "server/handoff.h"
#include "server/http_framing.h"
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
  // Reads until the head is whole, by the public side's rules (so that what it refuses is
  // refused the same way, by it).
  void readHead() {
    const auto data = head_.buffer.cdata();
    auto found = finder_.look({static_cast<const char*>(data.data()), data.size()});
    if (!found) {
      stream_.async_read_some(
          head_.buffer.prepare(16 * 1024),
          [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
            if (ec) return self->close();  // idle or vanished, as on the public listener
            self->head_.buffer.commit(n);
            self->readHead();
          });
      return;
    }
    if (found->has_value() && toTunnelSide(**found)) return;
    // Everything else, refusals included, is the public side's, with the head left in place.
    if constexpr (overTls) {
      servePublicRequest(st_, std::move(stream_), std::move(tls_), std::move(head_));
    } else {
      servePublicRequest(st_, std::move(stream_), std::move(head_));
    }
  }

  bool toTunnelSide(headFinder::found head) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(head.size + 1));
    beast::error_code ec;
    const auto data = head_.buffer.cdata();
    parser.put(asio::buffer(static_cast<const char*>(data.data()) + head.skip, head.size), ec);
    if (ec || !parser.is_header_done()) return false;
    const auto& req = parser.get();
    if (!isTunnelRequest(req[http::field::host], req.target(), st_.settings.domain)) return false;
    auto request = parser.release();
    if constexpr (overTls) {
      serveTunnelUpgrade(st_, std::move(stream_), std::move(tls_), std::move(request),
                         std::move(peer_));
    } else {
      serveTunnelUpgrade(st_, std::move(stream_), std::move(request), std::move(peer_));
    }
    return true;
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
  headFinder finder_;
};

}  // namespace

void serveSharedClient(serverState& st, tcpSocket socket, const tlsCredentials* tls) {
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
