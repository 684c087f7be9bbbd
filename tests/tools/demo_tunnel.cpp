// A minimal tunnel server for trying pelorin on one machine: it accepts the client's
// WebSocket on 127.0.0.1 and turns every HTTP request to its public port into a request
// message, answering with what comes back. Loopback only; one client at a time.
//
//   demo_tunnel [ws-port] [http-port]      (defaults 7000 and 8080)

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <boost/json.hpp>
#include <boost/json/src.hpp>

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "text/base64.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;

namespace {

using wsStream = websocket::stream<tcp::socket>;

// The connected client and the answers it has sent, by request id.
struct tunnel {
  // Guards client, answers and nextID, and is the mutex that waiters on changed use.
  std::mutex mu;
  std::condition_variable changed;
  // Shared, so a request still writing keeps the stream alive after its client has been replaced
  // or dropped.
  std::shared_ptr<wsStream> client;
  // A stream takes one write at a time. A separate mutex lets answers be stored while a long write
  // is going on.
  std::mutex writeMu;
  std::map<std::string, json::object> answers;
  long nextID = 1;

  // Sends the request and waits up to 70 seconds for serveClient to store an answer under the same
  // id. No client, a failed write and a timeout all give nullopt.
  std::optional<json::object> exchange(const json::object& request, const std::string& id) {
    std::shared_ptr<wsStream> ws;
    {
      std::lock_guard lock(mu);
      ws = client;
    }
    if (!ws) return std::nullopt;
    try {
      std::lock_guard lock(writeMu);
      ws->text(true);
      ws->write(asio::buffer(json::serialize(request)));
    } catch (const std::exception&) {
      return std::nullopt;
    }
    std::unique_lock lock(mu);
    // The answer may arrive before this wait begins; the predicate looks in the map first, so such
    // an early answer is not missed.
    if (!changed.wait_for(lock, std::chrono::seconds(70), [&] { return answers.count(id) > 0; }))
      return std::nullopt;
    auto answer = std::move(answers[id]);
    answers.erase(id);
    return answer;
  }
};

void serveClient(tunnel& t, tcp::socket socket) {
  auto ws = std::make_shared<wsStream>(std::move(socket));
  http::request<http::string_body> upgrade;
  beast::flat_buffer buffer;
  // The upgrade request is read by hand so that its target can be checked before the WebSocket is
  // accepted.
  http::read(ws->next_layer(), buffer, upgrade);
  if (!std::string_view(upgrade.target()).starts_with("/connect?")) return;
  ws->accept(upgrade);
  // Cut before "token=" to keep the token out of the output: "/connect?token=abc" is shown as
  // "/connect?...".
  std::cout << "client connected: " << upgrade.target().substr(0, upgrade.target().find("token="))
            << "...\n";
  {
    std::lock_guard lock(t.mu);
    // A newer client takes the place of an older one, and later requests go to it.
    t.client = ws;
  }
  try {
    for (;;) {
      beast::flat_buffer message;
      ws->read(message);
      // Text that is not JSON, or not an object, throws and so ends this client's session.
      auto value = json::parse(beast::buffers_to_string(message.data()));
      auto& answer = value.as_object();
      std::lock_guard lock(t.mu);
      t.answers[json::value_to<std::string>(answer["id"])] = answer;
      t.changed.notify_all();
    }
  } catch (const std::exception& e) {
    std::cout << "client gone: " << e.what() << "\n";
  }
  std::lock_guard lock(t.mu);
  // Cleared only if it is still this stream, since a newer client may have taken over meanwhile.
  if (t.client == ws) t.client.reset();
}

void servePublic(tunnel& t, tcp::socket socket) {
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  beast::error_code ec;
  http::read(socket, buffer, req, ec);
  if (ec) return;

  std::string id;
  {
    std::lock_guard lock(t.mu);
    id = std::to_string(t.nextID++);
  }
  json::object headers;
  for (const auto& field : req) {
    std::string name(field.name_string());
    // Values of a repeated header are gathered in one array, so two "Accept" lines become one
    // member with two strings.
    if (!headers.contains(name)) headers[name] = json::array();
    headers[name].as_array().emplace_back(std::string(field.value()));
  }
  std::string host(req[http::field::host]);
  json::object message{{"type", "request"},
                       {"id", id},
                       {"method", std::string(req.method_string())},
                       {"scheme", "https"},
                       {"host", host},
                       {"path", std::string(req.target())},
                       {"header", headers},
                       {"body_b64", text::base64Encode(req.body())}};

  http::response<http::string_body> res;
  res.version(11);
  auto answer = t.exchange(message, id);
  if (!answer) {
    // Also the answer when the client is connected but the write failed or the wait ran out.
    res.result(http::status::bad_gateway);
    res.body() = "no tunnel client connected\n";
  } else {
    res.result(static_cast<unsigned>(json::value_to<std::int64_t>((*answer)["status_code"])));
    if (auto* h = answer->if_contains("header"); h && h->is_object()) {
      // insert adds a field without replacing one of the same name, so several Set-Cookie values
      // survive.
      for (const auto& [name, values] : h->as_object())
        for (const auto& v : values.as_array())
          res.insert(std::string_view(name), std::string(v.as_string()));
    }
    // The length is worked out anew by prepare_payload from the decoded body.
    res.erase(http::field::content_length);
    res.body() = text::base64Decode(std::string(answer->at("body_b64").as_string())).value_or("");
  }
  res.prepare_payload();
  http::write(socket, res, ec);
  std::cout << req.method_string() << " " << req.target() << " -> " << res.result_int() << "\n";
}

// One detached thread accepts on the port, and each connection gets its own detached thread
// running a copy of the handler. The handlers can therefore block, as exchange does, without
// holding up other connections.
template <class Handler>
void listen(asio::io_context& io, unsigned short port, tunnel& t, Handler handler) {
  std::thread([&io, port, &t, handler] {
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), port});
    for (;;) {
      tcp::socket socket = acceptor.accept();
      std::thread([&t, handler, s = std::move(socket)]() mutable {
        try {
          // An exception that left the thread's function would end the whole program.
          handler(t, std::move(s));
        } catch (const std::exception& e) {
          std::cout << "connection failed: " << e.what() << "\n";
        }
      }).detach();
    }
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  unsigned short wsPort = argc > 1 ? static_cast<unsigned short>(std::stoi(argv[1])) : 7000;
  unsigned short httpPort = argc > 2 ? static_cast<unsigned short>(std::stoi(argv[2])) : 8080;
  // The detached threads hold references to io and t, so main must not return while they run;
  // hence the endless sleep.
  asio::io_context io;
  tunnel t;
  listen(io, wsPort, t, serveClient);
  listen(io, httpPort, t, servePublic);
  std::cout << "tunnel endpoint ws://127.0.0.1:" << wsPort
            << ", public side http://127.0.0.1:" << httpPort << std::endl;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
