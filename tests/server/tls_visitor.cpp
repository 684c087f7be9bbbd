/*
 * Opens a blocking TLS connection to a loopback port, verifies the server's certificate against a
 * CA file and reads HTTP answers over it. The constructor connects and shakes hands; on failure it
 * leaves a text in error_ and ssl_ unset, and send then returns false. fill takes decrypted bytes
 * from the connection into pending_, and read removes only what its parser used, so the rest
 * serves the next read.
 */
#include "server/tls_visitor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http.hpp>

#include <cstdio>

namespace server_tests {

namespace http = boost::beast::http;

namespace {

// Takes the oldest queued error and drops the others, so they cannot be mistaken for the cause of
// a later failure.
std::string opensslError() {
  char text[256] = "unknown error";
  if (unsigned long e = ERR_get_error()) ERR_error_string_n(e, text, sizeof text);
  ERR_clear_error();
  return text;
}

// Gives the serial in hex, so 255 becomes "FF". The BIGNUM and the hex string both belong to the
// caller and are freed here.
std::string serialText(X509* cert) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  char* hex = BN_bn2hex(bn);
  std::string out = hex;
  OPENSSL_free(hex);
  BN_free(bn);
  return out;
}

}  // namespace

// Reads the first certificate in the file; the result is empty if the file does not open or none
// can be parsed.
std::string certificateSerial(const std::string& pemFile) {
  FILE* f = std::fopen(pemFile.c_str(), "r");
  if (!f) return "";
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!cert) return "";
  std::string out = serialText(cert);
  X509_free(cert);
  return out;
}

tlsVisitor::tlsVisitor(int port, std::string sni, const std::string& caFile,
                       const std::string& ciphers) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Each call waits at most a second; the loops around them keep their own deadlines.
  timeval second{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second);
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &second, sizeof second);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    error_ = "connect failed";
    return;
  }
  ctx_ = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr);
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  if (!ciphers.empty()) {
    // The cipher list governs TLS 1.2 and below only, so without this cap a TLS 1.3 handshake
    // could pick a suite outside it.
    SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx_, ciphers.c_str());
  }
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd_);
  if (!sni.empty()) {
    SSL_set_tlsext_host_name(ssl, sni.c_str());
    SSL_set1_host(ssl, sni.c_str());
  } else {
    // With no name to send or check, the certificate must cover the address itself.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
  }
  if (SSL_connect(ssl) != 1) {
    error_ = opensslError();
    SSL_free(ssl);
    return;
  }
  // Set only after the handshake, so a non-null ssl_ means it succeeded.
  ssl_ = ssl;
  if (X509* cert = SSL_get1_peer_certificate(ssl_)) {
    serial_ = serialText(cert);
    X509_free(cert);
  }
}

tlsVisitor::~tlsVisitor() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  // SSL_set_fd leaves the descriptor with its caller, so SSL_free does not close it.
  if (fd_ >= 0) close(fd_);
}

bool tlsVisitor::send(std::string_view bytes) {
  while (ssl_ && !bytes.empty()) {
    int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ssl_ != nullptr;
}

bool tlsVisitor::fill(std::chrono::steady_clock::time_point deadline) {
  while (ssl_ && std::chrono::steady_clock::now() < deadline) {
    char buf[16384];
    // SSL_read can fail without setting errno, and a stale EAGAIN would then pass for a timeout.
    errno = 0;
    int got = SSL_read(ssl_, buf, sizeof buf);
    if (got > 0) {
      pending_.append(buf, static_cast<std::size_t>(got));
      return true;
    }
    const bool timedOut = errno == EAGAIN || errno == EWOULDBLOCK;
    ERR_clear_error();
    // Only a timed-out read is retried. As each may block for a second, a 1500 ms deadline can end
    // at about 2 s.
    if (!timedOut) return false;
  }
  return false;
}

bool tlsVisitor::answerBegun(std::chrono::milliseconds timeout) {
  return !pending_.empty() || fill(std::chrono::steady_clock::now() + timeout);
}

std::optional<httpAnswer> tlsVisitor::read(std::chrono::milliseconds timeout, bool head) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  // An answer to HEAD may announce a length yet carry no body, so the parser must stop after the
  // header.
  parser.skip(head);
  // Lets one put go on from the header into the body.
  parser.eager(true);
  for (;;) {
    if (!pending_.empty()) {
      boost::beast::error_code ec;
      auto used = parser.put(boost::asio::buffer(pending_), ec);
      pending_.erase(0, used);
      // need_more only means the answer is incomplete: unused bytes stay in pending_, and fill
      // appends to them.
      if (ec && ec != http::error::need_more) return std::nullopt;
      if (parser.is_done()) break;
    }
    if (!fill(deadline)) return std::nullopt;
  }
  auto res = parser.release();
  httpAnswer a;
  a.status = static_cast<int>(res.result_int());
  for (const auto& f : res) a.headers.emplace_back(f.name_string(), f.value());
  a.body = std::move(res.body());
  return a;
}

}  // namespace server_tests
