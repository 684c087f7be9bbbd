/*
 * Gives Beast's asynchronous WebSocket client blocking calls with a time limit. Each call starts
 * one operation through state::await, which runs the event loop on the calling thread until the
 * handler has fired, and leaves its error text in error_. Between calls the loop stands still, so
 * pongs are noted during calls that read. A call that times out closes the socket, which ends the
 * connection for later calls too.
 */
#include "streams/ws_visitor.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace streams {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct wsVisitor::state {
  // Declared before ws, which is built on it and has to be destroyed first.
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  int port;
  std::string host, target;
  std::vector<std::string> pongs;

  // Runs the loop until the operation started has called back, or the time is up; then the
  // socket is closed and what is still pending ends with an error.
  bool run(bool& done, std::chrono::milliseconds timeout) {
    // A loop that ran out of work stays stopped, and would return at once without this.
    io.restart();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Returns 0 when the time is up or no work is left.
    while (!done && io.run_one_until(deadline) > 0) {
    }
    if (done) return true;
    beast::error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
    io.restart();
    // Lets the cancelled handler run now: it writes to result and done, locals of await that are
    // gone once await returns.
    io.run_for(1s);
    return false;
  }

  // Starts op(handler) and waits for it; the error text, empty when it went well.
  template <class Op>
  std::string await(Op op, std::chrono::milliseconds timeout, const char* what) {
    bool done = false;
    beast::error_code result;
    // The handler takes and ignores further arguments, such as the byte count of a read or write.
    op([&](beast::error_code ec, auto&&...) {
      result = ec;
      done = true;
    });
    if (!run(done, timeout)) return std::string(what) + ": no outcome in time";
    return result ? std::string(what) + ": " + result.message() : std::string();
  }
};

wsVisitor::wsVisitor(int port, std::string host, std::string target)
    : s_(std::make_unique<state>()) {
  s_->port = port;
  s_->host = std::move(host);
  s_->target = std::move(target);
  // 8 << 20 is 8 MiB; a longer message makes the read fail.
  s_->ws.read_message_max(8 << 20);
  // The raw pointer holds as long as the callback, since the state owns the stream that keeps it.
  s_->ws.control_callback([s = s_.get()](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) s->pongs.emplace_back(payload);
  });
}

// Drops the connection without a close handshake; close() does the handshake.
wsVisitor::~wsVisitor() {
  beast::error_code ignored;
  beast::get_lowest_layer(s_->ws).close(ignored);
}

bool wsVisitor::open(std::chrono::milliseconds timeout) {
  tcp::endpoint to(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(s_->port));
  error_ = s_->await([&](auto h) { beast::get_lowest_layer(s_->ws).async_connect(to, h); }, timeout,
                     "connect");
  if (!error_.empty()) return false;
  error_ = s_->await([&](auto h) { s_->ws.async_handshake(s_->host, s_->target, h); }, timeout,
                     "handshake");
  return error_.empty();
}

bool wsVisitor::write(const wsMessage& m, std::chrono::milliseconds timeout) {
  // The setting stays on the stream, so it is set anew for each message.
  s_->ws.binary(m.binary);
  error_ =
      s_->await([&](auto h) { s_->ws.async_write(asio::buffer(m.payload), h); }, timeout, "write");
  return error_.empty();
}

std::optional<wsMessage> wsVisitor::read(std::chrono::milliseconds timeout) {
  beast::flat_buffer buffer;
  error_ = s_->await([&](auto h) { s_->ws.async_read(buffer, h); }, timeout, "read");
  if (!error_.empty()) return std::nullopt;
  // got_binary() tells the kind of the message just read.
  return wsMessage{.binary = s_->ws.got_binary(),
                   .payload = beast::buffers_to_string(buffer.data())};
}

bool wsVisitor::ping(const std::string& payload, std::chrono::milliseconds timeout) {
  // ping_data holds at most 125 bytes, the limit for a control frame, and c_str() ends the payload
  // at its first zero byte.
  error_ = s_->await([&](auto h) { s_->ws.async_ping(websocket::ping_data(payload.c_str()), h); },
                     timeout, "ping");
  return error_.empty();
}

std::vector<std::string> wsVisitor::pongs() const {
  return s_->pongs;
}

std::optional<int> wsVisitor::close(int code, std::chrono::milliseconds timeout) {
  error_ = s_->await(
      [&](auto h) {
        s_->ws.async_close(websocket::close_reason(static_cast<std::uint16_t>(code)), h);
      },
      timeout, "close");
  if (!error_.empty()) return std::nullopt;
  // The code from the close frame the peer sent.
  return s_->ws.reason().code;
}

}  // namespace streams
