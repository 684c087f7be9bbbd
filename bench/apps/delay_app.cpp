// delay_app: the benchmark's own local app, on 127.0.0.1, for what nginx cannot do:
//   GET  /delay?ms=N   answers "ok\n" after N milliseconds (many requests wait at once)
//   POST /upload       reads the whole body, answers "received N bytes\n"
//   POST /digest       reads the whole body, answers "N CRC\n": its size and CRC-32 (as zlib's,
//                      in hex), for a visitor to check what came through
// HTTP/1.1 with keep-alive, one thread. Prints "port N" once listening; stops at the end of
// standard input or after --lifetime seconds (default 3600).
//
//   delay_app [--port P] [--lifetime SECONDS]

#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
constexpr auto token = asio::as_tuple(asio::use_awaitable);

// The N of "?ms=N" in a target, 0 when absent.
long delayOf(std::string_view target) {
  auto at = target.find("ms=");
  if (at == target.npos) return 0;
  long ms = 0;
  std::from_chars(target.data() + at + 3, target.data() + target.size(), ms);
  return std::clamp(ms, 0L, 60'000L);
}

// CRC-32 of zlib and PNG (reflected, polynomial 0xEDB88320).
std::uint32_t crc32(std::string_view bytes) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

asio::awaitable<void> serve(tcp::socket s) {
  beast::flat_buffer buffer;
  asio::steady_timer timer(s.get_executor());
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(1ULL << 30);
    auto [rec, rn] = co_await http::async_read(s, buffer, parser, token);
    if (rec) co_return;
    const auto& req = parser.get();
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "text/plain");
    res.keep_alive(req.keep_alive());
    const std::string_view target = req.target();
    if (req.method() == http::verb::post && target.starts_with("/upload")) {
      res.body() = "received " + std::to_string(req.body().size()) + " bytes\n";
    } else if (req.method() == http::verb::post && target.starts_with("/digest")) {
      char hex[9];
      std::snprintf(hex, sizeof hex, "%08x", crc32(req.body()));
      res.body() = std::to_string(req.body().size()) + " " + hex + "\n";
    } else if (target.starts_with("/delay")) {
      timer.expires_after(std::chrono::milliseconds(delayOf(target)));
      co_await timer.async_wait(token);
      res.body() = "ok\n";
    } else {
      res.result(http::status::not_found);
      res.body() = "not found\n";
    }
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(s, res, token);
    if (wec || !res.keep_alive()) co_return;
  }
}

asio::awaitable<void> listen(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, s] = co_await acceptor.async_accept(token);
    if (ec) co_return;
    s.set_option(tcp::no_delay(true));
    asio::co_spawn(acceptor.get_executor(), serve(std::move(s)), asio::detached);
  }
}

// Stops the app when standard input ends (the script that started it is gone).
asio::awaitable<void> watchInput(asio::io_context& ioc) {
  asio::posix::stream_descriptor in(ioc, ::dup(STDIN_FILENO));
  char byte;
  for (;;) {
    auto [ec, n] = co_await asio::async_read(in, asio::buffer(&byte, 1), token);
    if (ec) break;
  }
  ioc.stop();
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  int port = 0;
  long lifetime = 3600;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    if (name == "--port")
      port = std::atoi(argv[i + 1]);
    else if (name == "--lifetime")
      lifetime = std::atol(argv[i + 1]);
    else {
      std::cerr << "usage: delay_app [--port P] [--lifetime SECONDS]\n";
      return 2;
    }
  }
  asio::io_context ioc(1);
  tcp::acceptor acceptor(ioc,
                         {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  std::cout << "port " << acceptor.local_endpoint().port() << std::endl;
  asio::steady_timer stop(ioc, std::chrono::seconds(lifetime));
  stop.async_wait([&](boost::system::error_code) { ioc.stop(); });
  asio::co_spawn(ioc, listen(acceptor), asio::detached);
  asio::co_spawn(ioc, watchInput(ioc), asio::detached);
  ioc.run();
  return 0;
}
