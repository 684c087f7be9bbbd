#include "server/tls_credentials.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace server {

namespace ssl = boost::asio::ssl;

// Every context of one reading of the files. The first is the one connections start with; the
// name a visitor asks for may switch a connection to another (SNI).
struct tlsCredentials::generation {
  std::vector<std::unique_ptr<ssl::context>> contexts;
};

namespace {

// The reason of OpenSSL's most recent error, and the queue emptied.
std::string opensslReason(const char* fallback) {
  std::string reason = fallback;
  while (unsigned long e = ERR_get_error()) {
    if (const char* r = ERR_reason_error_string(e)) reason = r;
  }
  return reason;
}

// The DNS names of a certificate, and when it ends.
std::string describe(X509* cert) {
  std::string names;
  auto* sans =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; sans && i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(sans, i);
    if (n->type != GEN_DNS) continue;
    const auto* s = n->d.dNSName;
    if (!names.empty()) names += ", ";
    names.append(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                 static_cast<std::size_t>(ASN1_STRING_length(s)));
  }
  GENERAL_NAMES_free(sans);
  if (names.empty()) names = "no DNS names";
  std::tm end{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &end) == 1) {
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &end);
    names += std::string(" until ") + date;
  }
  return names;
}

// Chooses the certificate that holds the name the visitor asked for; without a match, or
// without a name, the first one answers.
int chooseByName(SSL* ssl, int*, void* arg) {
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (!name) return SSL_TLSEXT_ERR_OK;
  auto* gen = static_cast<tlsCredentials::generation*>(arg);
  for (std::size_t i = 0; i < gen->contexts.size(); ++i) {
    SSL_CTX* ctx = gen->contexts[i]->native_handle();
    X509* cert = SSL_CTX_get0_certificate(ctx);
    if (!cert || X509_check_host(cert, name, 0, 0, nullptr) != 1) continue;
    if (i != 0) SSL_set_SSL_CTX(ssl, ctx);
    break;
  }
  return SSL_TLSEXT_ERR_OK;
}

// A server context with modern settings: TLS 1.2 and later, forward-secret AEAD suites only,
// the server's preference, no compression, no renegotiation.
Result<std::unique_ptr<ssl::context>> makeContext(const certificateFiles& f,
                                                  const std::string& what) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  SSL_CTX* c = ctx->native_handle();
  ERR_clear_error();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_options(
      c, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_cipher_list(c, "ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM:DHE+CHACHA20");
  if (SSL_CTX_use_certificate_chain_file(c, f.cert.c_str()) != 1)
    return fail(what + " " + f.cert + ": " + opensslReason("not a PEM certificate chain"));
  // OpenSSL checks that the key fits the certificate as it loads it.
  if (SSL_CTX_use_PrivateKey_file(c, f.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(c) != 1) {
    auto reason = opensslReason("not a PEM key");
    if (reason == "key values mismatch") reason = "it does not belong to the certificate";
    return fail(what + " " + f.cert + ": key " + f.key + ": " + reason);
  }
  return ctx;
}

}  // namespace

Result<std::unique_ptr<tlsCredentials>> tlsCredentials::load(std::vector<certificateFiles> files,
                                                             std::string what) {
  std::unique_ptr<tlsCredentials> c(new tlsCredentials(std::move(files), std::move(what)));
  if (auto r = c->reload(); !r) return std::unexpected(r.error());
  return c;
}

Result<void> tlsCredentials::reload() {
  auto gen = std::make_shared<generation>();
  std::string summary;
  for (const auto& f : files_) {
    auto ctx = makeContext(f, what_);
    if (!ctx) return std::unexpected(ctx.error());
    if (!summary.empty()) summary += "; ";
    summary += describe(SSL_CTX_get0_certificate((*ctx)->native_handle()));
    gen->contexts.push_back(std::move(*ctx));
  }
  if (gen->contexts.empty()) return fail(what_ + ": no certificate given");
  SSL_CTX* first = gen->contexts.front()->native_handle();
  SSL_CTX_set_tlsext_servername_callback(first, chooseByName);
  SSL_CTX_set_tlsext_servername_arg(first, gen.get());
  base::lock lock(mu_);
  current_ = std::move(gen);
  summary_ = std::move(summary);
  return {};
}

std::shared_ptr<ssl::context> tlsCredentials::current() const {
  base::lock lock(mu_);
  // Shares ownership of the whole generation: the other contexts stay for the name callback.
  return {current_, current_->contexts.front().get()};
}

std::string tlsCredentials::summary() const {
  base::lock lock(mu_);
  return summary_;
}

}  // namespace server
