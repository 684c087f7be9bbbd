#include "browser/stream_app.h"

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace peers {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct streamApp::state {
  asio::io_context io;  // owns the sockets; every call on them blocks
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread acceptThread;

  std::mutex mu;
  bool stopping = false;
  std::map<std::string, std::string> pages;
  std::vector<int> fds;  // of open connections, shut down to end their threads
  std::vector<std::thread> threads;
  std::atomic<int> echoed{0}, eventStreams{0};

  void acceptLoop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      std::lock_guard lock(mu);
      if (ec || stopping) return;
      fds.push_back(socket.native_handle());
      threads.emplace_back([this, s = std::move(socket)]() mutable {
        serve(s);
        // Closed under the lock, so that stopping never shuts down a number reused since.
        std::lock_guard done(mu);
        std::erase(fds, s.native_handle());
        beast::error_code ignored;
        s.close(ignored);
      });
    }
  }

  void serve(tcp::socket& socket) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    for (;;) {
      http::request<http::string_body> request;
      http::read(socket, buffer, request, ec);
      if (ec) return;
      if (request.target() == "/ws" && websocket::is_upgrade(request)) {
        echo(socket, request);
        return;
      }
      if (request.target() == "/events") {
        sendEvents(socket);
        return;
      }
      http::response<http::string_body> answer;
      {
        std::lock_guard lock(mu);
        auto page = pages.find(std::string(request.target()));
        answer.result(page == pages.end() ? http::status::not_found : http::status::ok);
        answer.body() = page == pages.end() ? "not found" : page->second;
      }
      answer.set(http::field::content_type, "text/html; charset=utf-8");
      answer.keep_alive(request.keep_alive());
      answer.prepare_payload();
      http::write(socket, answer, ec);
      if (ec || !request.keep_alive()) return;
    }
  }

  void echo(tcp::socket& socket, const http::request<http::string_body>& upgrade) {
    websocket::stream<tcp::socket&> ws(socket);
    ws.read_message_max(8 << 20);
    beast::error_code ec;
    ws.accept(upgrade, ec);
    while (!ec) {
      beast::flat_buffer message;
      ws.read(message, ec);
      if (ec) break;
      ws.text(ws.got_text());
      ws.write(message.data(), ec);
      if (!ec) ++echoed;
    }
  }

  // The head, three events, then the stream held open: it ends when the visitor closes it
  // (or the app stops), as an endless stream would.
  void sendEvents(tcp::socket& socket) {
    beast::error_code ec;
    asio::write(
        socket,
        asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                                      "Cache-Control: no-cache\r\nConnection: close\r\n\r\n")),
        ec);
    // Counted before the events go: the browser may report them before this thread would
    // come back from the last write.
    if (!ec) ++eventStreams;
    for (std::string_view data : {"one", "two", "three"}) {
      if (ec) return;
      if (data != "one") std::this_thread::sleep_for(std::chrono::milliseconds(100));
      asio::write(socket, asio::buffer("data: " + std::string(data) + "\n\n"), ec);
    }
    if (ec) return;
    char byte = 0;
    while (!ec) socket.read_some(asio::buffer(&byte, 1), ec);
  }
};

streamApp::streamApp() : s_(std::make_shared<state>()) {
  tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  s_->acceptor.open(loopback.protocol());
  s_->acceptor.bind(loopback);
  s_->acceptor.listen();
  s_->port = s_->acceptor.local_endpoint().port();
  s_->acceptThread = std::thread([s = s_.get()] { s->acceptLoop(); });
}

streamApp::~streamApp() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(s_->mu);
    s_->stopping = true;
    // A blocked accept, read or write returns once its socket is shut down.
    ::shutdown(s_->acceptor.native_handle(), SHUT_RDWR);
    for (int fd : s_->fds) ::shutdown(fd, SHUT_RDWR);
  }
  s_->acceptThread.join();
  {
    std::lock_guard lock(s_->mu);
    threads.swap(s_->threads);
  }
  for (auto& t : threads) t.join();
}

std::uint16_t streamApp::port() const {
  return s_->port;
}

std::string streamApp::url() const {
  return "http://127.0.0.1:" + std::to_string(s_->port);
}

void streamApp::page(std::string path, std::string body) {
  std::lock_guard lock(s_->mu);
  s_->pages[std::move(path)] = std::move(body);
}

int streamApp::echoed() const {
  return s_->echoed;
}

int streamApp::eventStreamsSent() const {
  return s_->eventStreams;
}

}  // namespace peers
