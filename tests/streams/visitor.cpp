/*
 * Speaks HTTP/1.1 over a plain socket, with poll bounding each wait by a deadline. Received bytes
 * collect in pending_, go from there through a Beast parser, and body pieces pass straight to the
 * sink that expect() set. Bytes past the end of one answer stay in pending_ for the next, so
 * expect() is called before each further answer on the same connection.
 */
#include "streams/visitor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace streams {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// A body that hands every piece to a function and keeps nothing.
struct sinkBody {
  using value_type = std::function<void(std::string_view)>;

  // The interface Beast's parser asks of a body type: init before the body, put for each run of
  // bytes, finish at the end.
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& sink) : sink_(sink) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, beast::error_code& ec) {
      ec = {};
      std::size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        if (sink_) sink_(std::string_view(static_cast<const char*>(b.data()), b.size()));
        n += b.size();
      }
      // Reporting every byte as taken lets the parser move on; an empty sink just drops them.
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& sink_;
  };
};

// A deadline already past gives 0, which makes poll return at once; a negative number would make
// it wait without limit.
int milliseconds(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

}  // namespace

struct visitor::parser {
  http::response_parser<sinkBody> p;
};

visitor::visitor(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // After a failed connect fd_ is -1, so connected() is false and send() fails at once.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
}

visitor::~visitor() {
  close();
}

void visitor::close() {
  if (fd_ >= 0) ::close(fd_);
  // Marks the socket as gone, so a second close, or the destructor after one, does nothing.
  fd_ = -1;
}

bool visitor::send(std::string_view bytes, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!bytes.empty()) {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, milliseconds(deadline)) <= 0) return false;
    // poll promises room for some bytes, not for all, so MSG_DONTWAIT keeps a long piece from
    // blocking past the deadline. MSG_NOSIGNAL turns a write to a closed connection into an error
    // instead of a SIGPIPE that would end the test program.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    // The kernel may take part of the bytes; the rest goes in the next round.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool visitor::sendPattern(std::uint64_t n, sha256& sum, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string piece(64 * 1024, '\0');
  for (std::uint64_t at = 0; at < n; at += piece.size()) {
    // The last piece shrinks to what is left: for n = 100000 the pieces are 65536 and 34464 bytes,
    // and at then reaches n.
    piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), n - at)));
    fillPattern(at, piece);
    if (!send(piece, std::chrono::milliseconds(milliseconds(deadline)))) return false;
    // Added after the send, so the sum covers just the pieces that went out whole.
    sum.add(piece);
  }
  return true;
}

void visitor::expect(std::function<void(std::string_view)> sink, bool head) {
  sink_ = std::move(sink);
  bodyBytes_ = 0;
  parser_ = std::make_unique<parser>();
  // Beast's default limit would end a long answer with an error.
  parser_->p.body_limit(boost::none);
  // An answer to HEAD may give a Content-Length with no body after it; without skip the parser
  // would wait for those bytes.
  parser_->p.skip(head);
  // Lets one put go on from the head into the body, instead of stopping after each part.
  parser_->p.eager(true);
  parser_->p.get().body() = [this](std::string_view piece) {
    bodyBytes_ += piece.size();
    if (sink_) sink_(piece);
  };
}

visitor::outcome visitor::read(std::chrono::milliseconds timeout,
                               const std::function<bool()>& until) {
  // Without an expect() before it, the body is counted and dropped.
  if (!parser_) expect({});
  auto& p = parser_->p;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string buf(256 * 1024, '\0');
  for (;;) {
    // What the parser does not take yet (a head in pieces) waits for the next read.
    beast::error_code ec;
    while (!pending_.empty() && !p.is_done()) {
      const std::size_t used = p.put(boost::asio::buffer(pending_), ec);
      pending_.erase(0, used);
      // The head is still incomplete: its bytes stay in pending_ until more arrive.
      if (ec == http::error::need_more) break;
      if (ec) return outcome::broken;
    }
    // Checked before the socket is touched, so an answer that is already whole needs no further
    // bytes. Until expect() brings a new parser, another read() returns complete again.
    if (p.is_done()) return outcome::complete;
    // Asked after the bytes at hand are parsed and before waiting for more, so it can hold before
    // the first receive too.
    if (until && until()) return outcome::stopped;
    if (fd_ < 0) return outcome::cut;
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, milliseconds(deadline)) <= 0) return outcome::timedOut;
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n <= 0) {
      // A body framed by the end of the connection ends here; any other is cut.
      p.put_eof(ec);
      return !ec && p.is_done() ? outcome::complete : outcome::cut;
    }
    pending_.append(buf.data(), static_cast<std::size_t>(n));
  }
}

bool visitor::headDone() const {
  return parser_ && parser_->p.is_header_done();
}

int visitor::status() const {
  // 0 stands for a head that has not come in full yet.
  return headDone() ? static_cast<int>(parser_->p.get().result_int()) : 0;
}

std::optional<std::string> visitor::header(std::string_view name) const {
  auto all = values(name);
  if (all.empty()) return std::nullopt;
  return all.front();
}

std::vector<std::string> visitor::values(std::string_view name) const {
  std::vector<std::string> out;
  if (!headDone()) return out;
  // A header sent several times gives one entry for each, in the order received.
  for (const auto& f : parser_->p.get())
    if (beast::iequals(f.name_string(), name)) out.emplace_back(f.value());
  return out;
}

std::string_view toString(visitor::outcome o) {
  switch (o) {
    case visitor::outcome::complete:
      return "complete";
    case visitor::outcome::cut:
      return "cut";
    case visitor::outcome::stopped:
      return "stopped";
    case visitor::outcome::timedOut:
      return "timed out";
    case visitor::outcome::broken:
      return "broken";
  }
  return "?";
}

std::string requestHead(std::string_view method, std::string_view target, std::string_view host,
                        std::string_view extraHeaders) {
  std::string out(method);
  out.append(" ").append(target).append(" HTTP/1.1\r\nHost: ").append(host).append("\r\n");
  // The extra lines go in before the blank line that ends the head.
  out.append(extraHeaders).append("\r\n");
  return out;
}

}  // namespace streams
