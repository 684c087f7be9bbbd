#pragma once

// A small HTTP/1.1 server on 127.0.0.1 that stands for the user's local application in
// tests. It records every request exactly as received (request line, header lines in order,
// body) and answers through programmable routes: plain answers, redirects, gzip, chunked,
// raw bytes, stalls. One thread per connection; connections are kept alive.
//
//   peers::localApp app;
//   app.route("/hello", peers::localApp::text(200, "hi", {{"X-A", "1"}}));
//   ... request app.url() + "/hello" ...
//   auto seen = app.requests();  // seen[0].requestLine == "GET /hello HTTP/1.1"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace peers {

using headerLines = std::vector<std::pair<std::string, std::string>>;

struct recordedRequest {
  std::string requestLine;  // "GET /x?y HTTP/1.1"
  std::string method;
  std::string target;   // as on the request line
  std::string path;     // target before its first "?"
  headerLines headers;  // name as sent, value without the blanks around it, in order
  std::string body;
  int connection = 0;  // 1 for the first accepted connection, and so on

  // Values of every line whose name is exactly name (case included).
  std::vector<std::string> values(std::string_view name) const;
  std::optional<std::string> header(std::string_view name) const;  // the first such value
  bool has(std::string_view name) const { return header(name).has_value(); }
  std::vector<std::string> names() const;  // header names in the order received
};

class localApp;

// One request being answered by a route.
class exchange {
 public:
  const recordedRequest& request;

  // A whole answer with Content-Length (unless headers already frame it).
  void reply(int status, const headerLines& headers, std::string_view body);
  // A chunked answer, one chunk per piece.
  void replyChunked(int status, const headerLines& headers, const std::vector<std::string>& pieces);
  // Bytes exactly as given.
  void writeRaw(std::string_view bytes);
  // Bytes exactly as given; false once the client has gone or the app is stopping, so that
  // a route can stream for as long as someone listens.
  bool tryWrite(std::string_view bytes);
  // Waits until the app stops or d has passed, whichever comes first.
  void stall(std::chrono::milliseconds d);
  // Closes the connection once the route returns.
  void close() { close_ = true; }
  // Aborts the connection at once with a TCP reset (plain HTTP only).
  void reset();

 private:
  friend class localApp;
  exchange(const recordedRequest& r, localApp& app, struct connection& c)
      : request(r), app_(app), conn_(c) {}
  localApp& app_;
  struct connection& conn_;
  bool close_ = false;
  bool reset_ = false;
  bool answered_ = false;
};

using handler = std::function<void(exchange&)>;

class localApp {
 public:
  struct tlsFiles {
    std::string certFile;
    std::string keyFile;
  };

  localApp();                         // plain HTTP
  explicit localApp(tlsFiles files);  // HTTPS with the given certificate
  ~localApp();
  localApp(const localApp&) = delete;
  localApp& operator=(const localApp&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" (or https), without a trailing "/".
  std::string url() const;

  // Answers requests whose path (target before "?") is exactly path. Unrouted paths get
  // 200 "ok" with Content-Type text/plain.
  void route(std::string path, handler h);

  std::vector<recordedRequest> requests() const;
  std::size_t connections() const;
  void clear();

  // Ready-made routes.
  static handler text(int status, std::string body, headerLines headers = {});
  static handler redirect(int status, std::string location);
  // Answers with the body gzip-compressed and Content-Encoding: gzip.
  static handler gzipped(std::string body, headerLines headers = {});
  // Sends the head announcing total bytes and the first `sent` of them, then stalls.
  static handler stalledBody(std::size_t total, std::size_t sent);

 private:
  friend class exchange;
  void acceptLoop();
  void serve(std::shared_ptr<struct connection> c);
  bool stalled(std::chrono::milliseconds d);

  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  void* sslCtx_ = nullptr;  // SSL_CTX when serving https
  std::thread acceptThread_;

  mutable std::mutex mu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::map<std::string, handler> routes_;
  std::vector<recordedRequest> requests_;
  std::vector<std::shared_ptr<struct connection>> conns_;
  std::vector<std::thread> threads_;
  int accepted_ = 0;
};

// gzip-compresses data (one member).
std::string gzipCompress(std::string_view data);

// Makes a self-signed certificate for 127.0.0.1 in dir with the openssl tool; false on failure.
bool makeSelfSignedCert(const std::string& dir, localApp::tlsFiles& files);

}  // namespace peers
