// The plain-HTTP listener beside HTTPS: every request is answered with a permanent redirect to
// the same address over HTTPS, and nothing is served. One request per connection.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "server/handoff.h"
#include "server/http_date.h"
#include "server/http_framing.h"
#include "server/redirect.h"
#include "server/state.h"

namespace server {

namespace {

class redirectSession : public std::enable_shared_from_this<redirectSession> {
 public:
  redirectSession(serverState& st, tcpSocket socket, unsigned httpsPort)
      : st_(st), stream_(std::move(socket)), httpsPort_(httpsPort) {}

  void start() {
    parser_.header_limit(static_cast<std::uint32_t>(maxTarget + maxFields));
    stream_.expires_after(st_.settings.headerTimeout);
    http::async_read_header(
        stream_, buffer_, parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->answer(ec); });
  }

 private:
  void answer(beast::error_code ec) {
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
        ec == asio::error::connection_reset)
      return close();
    redirectAnswer a;
    const auto& req = parser_.get();
    if (ec == http::error::header_limit) {
      a.status = 431;
      a.text = "The request's header is too large.";
    } else if (ec) {
      a.text = "Malformed HTTP request.";
    } else if (req.count(http::field::host) != 1) {
      a.text = "The request needs exactly one Host header.";
    } else {
      a = redirectFor(req[http::field::host], req.target(), st_.settings.domain, httpsPort_);
    }
    response_.version(11);
    response_.result(static_cast<unsigned>(a.status));
    response_.set(http::field::server, "pelorin-server");
    response_.set(http::field::date, httpDateNow());
    response_.set(http::field::content_type, "text/plain; charset=utf-8");
    if (a.status == 301) {
      response_.set(http::field::location, a.location);
      response_.body() = "Moved to " + a.location + "\n";
    } else {
      response_.body() = a.text + "\n";
    }
    response_.keep_alive(false);
    response_.prepare_payload();
    if (!ec && req.method() == http::verb::head) response_.body().clear();
    http::async_write(
        stream_, response_,
        [self = shared_from_this()](beast::error_code, std::size_t) { self->close(); });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  serverState& st_;
  plainStream stream_;
  unsigned httpsPort_;
  beast::flat_buffer buffer_;
  http::request_parser<http::empty_body> parser_;
  http::response<http::string_body> response_;
};

}  // namespace

void serveRedirectClient(serverState& st, tcpSocket socket, unsigned httpsPort) {
  std::make_shared<redirectSession>(st, std::move(socket), httpsPort)->start();
}

}  // namespace server
