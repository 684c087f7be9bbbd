// floor_relay: the least any tunnel client can do for one request at a time, to measure what
// the machine itself costs a relay (bench/run --client build/bench/bench/floor_relay).
//
// It takes the client's command line, opens the WebSocket, and then, with blocking calls on
// one thread, reads a request's frame, sends a GET for its path to the app on a kept-alive
// connection, reads the answer (a Content-Length body), and sends the body back base64-encoded
// in a response message: four system calls a request, and string searches in place of a JSON
// parser. It forwards no header, follows no redirect and handles one request in flight only
// (the latency scenario); anything else ends it. Not a client: a floor for the latency figure.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "text/base64.h"

namespace {

// The relay cannot go on; main prints why.
struct failure {
  const char* why;
};
// The peer ended the run.
struct runOver {};

[[noreturn]] void quit(const char* why) {
  throw failure{why};
}

// "http://127.0.0.1:PORT" or "ws://127.0.0.1:PORT": the port.
int portOf(std::string_view url) {
  auto colon = url.rfind(':');
  int port = 0;
  if (colon == std::string_view::npos ||
      std::from_chars(url.data() + colon + 1, url.data() + url.size(), port).ec != std::errc{}) {
    quit("expected a URL at 127.0.0.1 with a port");
  }
  return port;
}

int dial(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) quit("connect");
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) quit("send");
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Bytes read from one socket and not yet used.
struct inbox {
  int fd;
  std::string bytes;

  void more() {
    char chunk[65536];
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) throw runOver{};
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  void need(std::size_t n) {
    while (bytes.size() < n) more();
  }
  // Where the head that starts the bytes ends (its blank line), once it has all come.
  std::size_t headEnd() {
    std::size_t end;
    while ((end = bytes.find("\r\n\r\n")) == std::string::npos) more();
    return end;
  }
};

// The payload of the next text frame from the server (unmasked); anything else ends the run.
std::string nextMessage(inbox& ws) {
  ws.need(2);
  const auto b0 = static_cast<unsigned char>(ws.bytes[0]);
  std::uint64_t len = static_cast<unsigned char>(ws.bytes[1]) & 0x7f;
  std::size_t at = 2;
  if (len == 126) {
    ws.need(4);
    len = (std::uint64_t{static_cast<unsigned char>(ws.bytes[2])} << 8) |
          static_cast<unsigned char>(ws.bytes[3]);
    at = 4;
  } else if (len == 127) {
    ws.need(10);
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(ws.bytes[2 + i]);
    at = 10;
  }
  if (b0 != 0x81) throw runOver{};  // a close, or a message this relay does not take
  ws.need(at + len);
  std::string payload = ws.bytes.substr(at, len);
  ws.bytes.erase(0, at + len);
  return payload;
}

// The text of a JSON string member, found by search: the generator writes plain values.
std::string_view member(std::string_view json, std::string_view key) {
  std::string needle = "\"" + std::string(key) + "\":\"";
  auto at = json.find(needle);
  if (at == std::string_view::npos) quit("a request without the member it needs");
  at += needle.size();
  return json.substr(at, json.find('"', at) - at);
}

// A client's frame: masked, with a key of zeros, which leaves the payload as it is.
void sendMessage(int fd, std::string_view payload) {
  std::string frame = "\x81";
  if (payload.size() < 126) {
    frame += static_cast<char>(0x80 | payload.size());
  } else if (payload.size() < 65536) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xff);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) frame += static_cast<char>((payload.size() >> (8 * i)) & 0xff);
  }
  frame.append(4, '\0');
  frame += payload;
  sendAll(fd, frame);
}

// The status and body of the app's next answer, which must carry a Content-Length.
std::pair<int, std::string> nextAnswer(inbox& app) {
  const std::size_t end = app.headEnd();
  std::string_view head(app.bytes.data(), end);
  int status = 0;
  std::from_chars(head.data() + 9, head.data() + head.size(), status);
  auto at = head.find("Content-Length: ");
  if (at == std::string_view::npos) quit("an answer without a Content-Length");
  std::size_t length = 0;
  std::from_chars(head.data() + at + 16, head.data() + head.size(), length);
  app.need(end + 4 + length);
  std::string body = app.bytes.substr(end + 4, length);
  app.bytes.erase(0, end + 4 + length);
  return {status, std::move(body)};
}

void relay(int argc, char** argv) {
  std::string server, token, subdomain, appURL;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-server" && i + 1 < argc) {
      server = argv[++i];
    } else if (a == "-token" && i + 1 < argc) {
      token = argv[++i];
    } else if (a == "-subdomain" && i + 1 < argc) {
      subdomain = argv[++i];
    } else if (!a.starts_with("-")) {
      appURL = a;
    }
  }
  if (server.empty() || appURL.empty()) quit("usage: floor_relay -server WS_URL ... APP_URL");

  // The benchmark's names are plain: token and subdomain go into the query as they are.
  const int serverPort = portOf(server), appPort = portOf(appURL);
  inbox ws{dial(serverPort), {}};
  sendAll(ws.fd, "GET /connect?token=" + token + "&subdomain=" + subdomain +
                     " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(serverPort) +
                     "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAA==\r\n"
                     "Sec-WebSocket-Version: 13\r\n\r\n");
  const std::size_t end = ws.headEnd();
  if (!ws.bytes.starts_with("HTTP/1.1 101")) quit("the upgrade was refused");
  ws.bytes.erase(0, end + 4);

  inbox app{dial(appPort), {}};
  const std::string appHost = "127.0.0.1:" + std::to_string(appPort);
  for (;;) {
    const std::string request = nextMessage(ws);
    sendAll(app.fd, "GET " + std::string(member(request, "path")) +
                        " HTTP/1.1\r\nHost: " + appHost + "\r\n\r\n");
    auto [status, body] = nextAnswer(app);
    std::string response = R"({"type":"response","id":")";
    response += member(request, "id");
    response += R"(","status_code":)" + std::to_string(status) + R"(,"header":{},"body_b64":")";
    text::base64EncodeAppend(response, body);
    response += "\"}";
    sendMessage(ws.fd, response);
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    relay(argc, argv);
  } catch (const runOver&) {
    return 0;
  } catch (const failure& f) {
    std::fprintf(stderr, "floor_relay: %s\n", f.why);
    return 1;
  }
}
