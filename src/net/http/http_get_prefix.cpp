#include "net/http/http_get_prefix.h"

#include <charconv>
#include <memory>
#include <mutex>
#include <string_view>

#include "net/http/curl_global.h"
#include "net/http/curl_options.h"
#include "net/http/trust_roots.h"
#include "text/strings.h"

namespace net {

namespace {

struct prefixTransfer {
  std::size_t maxBytes = 0;
  std::string body;
  int status = 0;            // of the head being read
  bool sawLocation = false;  // in the head being read
  bool finalHeadEnded = false;
};

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && text::equalFold(s.substr(0, prefix.size()), prefix);
}

// Sees every head line: a status line starts a head, an empty line ends it. The head is the
// final one unless it is informational (1xx) or a redirect that will be followed.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& x = *static_cast<prefixTransfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    x.status = 0;
    x.sawLocation = false;
    const auto space = line.find(' ');
    if (space != std::string_view::npos && space + 4 <= line.size())
      std::from_chars(line.data() + space + 1, line.data() + space + 4, x.status);
  } else if (startsWithFold(line, "location:")) {
    x.sawLocation = true;
  } else if (line == "\r\n" || line == "\n") {
    const bool informational = x.status >= 100 && x.status < 200;
    const bool redirect = x.status >= 300 && x.status < 400 && x.sawLocation;
    if (!informational && !redirect) x.finalHeadEnded = true;
  }
  return size * count;
}

// Keeps at most maxBytes; once they are in, a short count stops the transfer.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& x = *static_cast<prefixTransfer*>(user);
  const std::size_t n = size * count;
  const std::size_t room = x.maxBytes - x.body.size();
  x.body.append(data, n < room ? n : room);
  return x.body.size() >= x.maxBytes ? 0 : n;
}

struct easyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct slistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::optional<std::string> httpGetPrefix(const std::string& url, std::size_t maxBytes,
                                         std::chrono::milliseconds limit) {
  curlGlobalInit();
  std::unique_ptr<CURL, easyDeleter> h(curl_easy_init());
  if (!h) return std::nullopt;
  // "Accept:" removes curl's default Accept header; curl sends no User-Agent by default.
  std::unique_ptr<curl_slist, slistDeleter> headers(curl_slist_append(nullptr, "Accept:"));
  if (!headers) return std::nullopt;
  prefixTransfer x;
  x.maxBytes = maxBytes;
  curlOptions o(h.get());
  o.set(CURLOPT_URL, url.c_str())
      .set(CURLOPT_HTTPGET, 1L)
      .set(CURLOPT_HTTPHEADER, headers.get())
      .set(CURLOPT_NOSIGNAL, 1L)
      .set(CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()))
      .set(CURLOPT_FOLLOWLOCATION, 1L)
      .set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https")
      // The roots the tunnel's TLS trusts, not libcurl's compiled-in bundle.
      .trust(trustRoots::fromEnvironment())
      // A proxy's answer to CONNECT is not the response head.
      .set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L)
      // On a time-out, do not wait for a name lookup still running in the resolver thread.
      .set(CURLOPT_QUICK_EXIT, 1L)
      .set(CURLOPT_HEADERFUNCTION, onHeader)
      .set(CURLOPT_HEADERDATA, &x)
      .set(CURLOPT_WRITEFUNCTION, onBody)
      .set(CURLOPT_WRITEDATA, &x);
  // Never a different request than the one asked for.
  if (!o.ok()) return std::nullopt;
  curl_easy_perform(h.get());  // any failure after the final head only ends the body
  if (!x.finalHeadEnded) return std::nullopt;
  return std::move(x.body);
}

}  // namespace net
