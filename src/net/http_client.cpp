#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <system_error>

#include "net/curl_global.h"
#include "net/http_answer.h"
#include "net/http_headers.h"
#include "net/proxy_env.h"
#include "net/url_resolve.h"
#include "text/base64.h"
#include "text/quote.h"
#include "text/strings.h"

namespace net {

namespace {

constexpr int maxRequests = 10;  // the tenth redirect in a row is refused
constexpr std::size_t maxIdleHandles = 64;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

// "GET" gives "Get": the method as failure texts name it.
std::string opName(std::string_view method) {
  if (method.empty()) return "Get";
  std::string op(method.substr(0, 1));
  op += lower(method.substr(1));
  return op;
}

// The first value of the entry named exactly so, if the entry exists.
const std::vector<std::string>* entry(const headerList& h, std::string_view name) {
  for (const auto& [n, values] : h) {
    if (n == name) return &values;
  }
  return nullptr;
}

bool hasNonEmpty(const headerList& h, std::string_view name) {
  auto* values = entry(h, name);
  return values != nullptr &&
         std::any_of(values->begin(), values->end(), [](const auto& v) { return !v.empty(); });
}

bool firstNonEmpty(const headerList& h, std::string_view name) {
  auto* values = entry(h, name);
  return values != nullptr && !values->empty() && !values->front().empty();
}

// Whether host is parent or one of its subdomains (addresses match only themselves).
bool isDomainOrSubdomain(const std::string& host, const std::string& parent) {
  if (host == parent) return true;
  if (host.find_first_of(":%") != std::string::npos) return false;
  return host.size() > parent.size() && host.ends_with(parent) &&
         host[host.size() - parent.size() - 1] == '.';
}

bool isCredential(std::string_view name) {
  auto c = canonicalHeaderKey(name);
  return c == "Authorization" || c == "Www-Authenticate" || c == "Cookie" || c == "Cookie2";
}

// Entries that curl frames itself, in any spelling: a stray one would break the framing.
bool isFraming(std::string_view name) {
  return text::equalFold(name, "Host") || text::equalFold(name, "Content-Length") ||
         text::equalFold(name, "Transfer-Encoding") || text::equalFold(name, "Trailer");
}

// The request target: escaped path ("/" when empty) and query.
std::string requestURI(const url& u) {
  std::string path = u.escapedPath();
  std::string s;
  s.reserve(path.size() + 2 + u.rawQuery.size());
  s.append(path.empty() ? std::string_view("/") : std::string_view(path));
  if (u.forceQuery || !u.rawQuery.empty()) {
    s.push_back('?');
    s.append(u.rawQuery);
  }
  return s;
}

// What one hop sends beyond the forwarded entries.
struct hopHeaders {
  bool dropCredentials = false;
  std::string authorization;  // replaces the exact Authorization entry when set
  std::string referer;        // replaces the exact Referer entry when set
};

bool skipped(const std::string& name, const hopHeaders& plan) {
  if (name == "User-Agent" || isFraming(name)) return true;
  if (plan.dropCredentials && isCredential(name)) return true;
  if (!plan.authorization.empty() && name == "Authorization") return true;
  if (!plan.referer.empty() && name == "Referer") return true;
  return false;
}

// Name, value: the first refused entry, if any.
Result<void> validate(const headerList& fwd, const hopHeaders& plan) {
  for (const auto& [name, values] : fwd) {
    if (plan.dropCredentials && isCredential(name)) continue;
    if (!isToken(name)) return fail("net/http: invalid header field name " + text::quote(name));
    for (const auto& v : values) {
      if (!validHeaderValue(v)) {
        return fail("net/http: invalid header field value for " + text::quote(name));
      }
    }
  }
  return {};
}

class curlHeaders {
 public:
  curlHeaders() = default;
  curlHeaders(const curlHeaders&) = delete;
  curlHeaders& operator=(const curlHeaders&) = delete;
  ~curlHeaders() { curl_slist_free_all(list_); }

  // Adds "name: value", or "name;" which curl sends as a line with an empty value.
  void add(std::string_view name, std::string_view value) {
    line_.assign(name);
    value = trimOWS(value);
    if (value.empty()) {
      line_ += ';';
    } else {
      line_ += ": ";
      line_ += value;
    }
    append(line_.c_str());
  }
  // "name:" keeps curl from adding its own header of that name; nothing is sent for it.
  void suppress(const char* line) { append(line); }
  curl_slist* get() const { return list_; }

 private:
  void append(const char* line) { list_ = curl_slist_append(list_, line); }
  curl_slist* list_ = nullptr;
  std::string line_;
};

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<answerReader*>(user)->headerLine({data, size * count});
  return size * count;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  // Returning less than given ends the transfer.
  return static_cast<answerReader*>(user)->bodyPiece({data, size * count}) ? size * count : 0;
}

std::string basicAuth(const userInfo& user) {
  std::string plain = user.username + ":" + user.password.value_or("");
  return "Basic " + text::base64Encode(plain);
}

}  // namespace

// Easy handles with their kept-alive connections, taken by one exchange at a time.
struct httpClient::pool {
  std::mutex mu;
  std::vector<CURL*> idle;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareMu;
  proxyEnv proxies = proxyEnv::fromEnvironment();

  pool() {
    curlGlobalInit();
    // Name lookups and TLS sessions are shared; connections never are (not thread-safe).
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~pool() {
    for (CURL* h : idle) curl_easy_cleanup(h);
    curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* p) {
    static_cast<pool*>(p)->shareMu[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* p) {
    static_cast<pool*>(p)->shareMu[data].unlock();
  }

  CURL* take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();  // the most recently used one has the warmest connections
        idle.pop_back();
        curl_easy_reset(h);
        return h;
      }
    }
    return curl_easy_init();
  }

  void give(CURL* h) {
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    {
      std::lock_guard lock(mu);
      if (idle.size() < maxIdleHandles) {
        idle.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }
};

Result<httpRequest> newRequest(std::string_view method, std::string_view urlText,
                               std::string body) {
  if (method.empty()) method = "GET";
  if (!isToken(method)) return fail("net/http: invalid method " + text::quote(method));
  auto u = parseURL(urlText);
  if (!u) return std::unexpected(u.error());
  return httpRequest{std::string(method), std::move(*u), {}, std::move(body)};
}

httpClient::httpClient(std::chrono::milliseconds limit, std::string userAgent)
    : limit_(limit), userAgent_(std::move(userAgent)), pool_(std::make_unique<pool>()) {}

httpClient::~httpClient() = default;

namespace {

// One request of an exchange: sends it on a pooled handle and collects the answer.
struct hopCall {
  CURL* h;
  const std::string& method;
  const url& target;
  const std::string* body;  // nullptr: no body
  const curlHeaders& headers;
  const std::string& proxy;
  long timeoutMs;
  CURLSH* share;
};

CURLcode send(const hopCall& c, answerReader& answer, char* errorBuffer) {
  CURL* h = c.h;
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SHARE, c.share);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);

  // The request target is ours, sent as is; through a plain HTTP proxy curl must write the
  // absolute form itself from the whole URL.
  std::string target = requestURI(c.target);
  std::string curlURL = c.target.scheme + "://" + c.target.host;
  if (c.proxy.empty() || c.target.scheme == "https") {
    curlURL += '/';
    curl_easy_setopt(h, CURLOPT_REQUEST_TARGET, target.c_str());
  } else {
    curlURL += target;
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  }
  curl_easy_setopt(h, CURLOPT_URL, curlURL.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, c.proxy.c_str());
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, c.headers.get());

  if (c.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, c.method.c_str());
    if (c.body != nullptr) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(c.body->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, c.body->data());
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
  }
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, c.timeoutMs);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &answer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  return curl_easy_perform(h);
}

std::string causeOf(CURL* h, CURLcode rc, const char* errorBuffer) {
  std::string cause = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(rc);
  if (rc == CURLE_OK) cause = "server closed the connection before an answer";
  if (rc == CURLE_COULDNT_CONNECT) {
    long osErrno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
    if (osErrno != 0) {
      cause += " (" +
               std::error_code(static_cast<int>(osErrno), std::generic_category()).message() + ")";
    }
  }
  if (rc == CURLE_OPERATION_TIMEDOUT) cause += " (Client.Timeout exceeded while awaiting headers)";
  return cause;
}

// What the hop to current adds to or takes from the forwarded entries.
hopHeaders planHeaders(const headerList& fwd, const url& current,
                       const std::optional<url>& previous, const std::string& firstHost) {
  hopHeaders plan;
  plan.dropCredentials = !isDomainOrSubdomain(lower(current.hostname()), firstHost);
  if (previous && !(previous->scheme == "https" && current.scheme == "http") &&
      !firstNonEmpty(fwd, "Referer")) {
    url ref = *previous;
    ref.user.reset();
    plan.referer = ref.string();
  }
  bool forwardedAuth = !plan.dropCredentials && firstNonEmpty(fwd, "Authorization");
  if (current.user && !forwardedAuth) plan.authorization = basicAuth(*current.user);
  return plan;
}

// Every header line of one hop: curl adds none of its own.
void writeHeaders(curlHeaders& headers, const url& current, const headerList& fwd,
                  const hopHeaders& plan, const std::string& userAgent, bool addGzip) {
  headers.add("Host", current.host);
  if (auto* agent = entry(fwd, "User-Agent")) {
    if (!agent->empty() && !agent->front().empty()) headers.add("User-Agent", agent->front());
  } else {
    headers.add("User-Agent", userAgent);
  }
  for (const auto& [name, values] : fwd) {
    if (skipped(name, plan)) continue;
    for (const auto& v : values) headers.add(name, v);
  }
  if (!plan.authorization.empty()) headers.add("Authorization", plan.authorization);
  if (!plan.referer.empty()) headers.add("Referer", plan.referer);
  if (addGzip) headers.add("Accept-Encoding", "gzip");
  headers.suppress("Accept:");
  headers.suppress("Expect:");
  headers.suppress("Content-Type:");
}

bool framedWithZeroLength(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

}  // namespace

Result<httpAnswer> httpClient::perform(const httpRequest& req) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + limit_;
  const std::string op = opName(req.method);
  auto failure = [&](std::string_view shownURL, std::string_view cause) {
    return fail(op + " " + text::quote(shownURL) + ": " + std::string(cause));
  };
  const headerList& fwd = req.header;
  const std::string firstHost = lower(req.target.hostname());

  url current = req.target;
  std::optional<url> previous;
  std::string method = req.method.empty() ? "GET" : req.method;
  bool withBody = !req.body.empty();

  for (int sent = 0;; ++sent) {
    if (current.scheme != "http" && current.scheme != "https") {
      return failure(current.redacted(),
                     "unsupported protocol scheme " + text::quote(current.scheme));
    }
    if (current.host.empty()) return failure(current.redacted(), "http: no Host in request URL");

    hopHeaders plan = planHeaders(fwd, current, previous, firstHost);
    if (auto ok = validate(fwd, plan); !ok) return failure(current.redacted(), ok.error().text);

    const bool isHead = method == "HEAD";
    const bool addGzip =
        !hasNonEmpty(fwd, "Accept-Encoding") && !hasNonEmpty(fwd, "Range") && !isHead;
    curlHeaders headers;
    writeHeaders(headers, current, fwd, plan, userAgent_, addGzip);

    static const std::string empty;
    const std::string* body = nullptr;
    if (withBody) {
      body = &req.body;
    } else if (framedWithZeroLength(method)) {
      body = &empty;
    }

    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) {
      return failure(current.redacted(),
                     "context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
    }
    std::string port = current.port();
    if (port.empty()) port = current.scheme == "https" ? "443" : "80";
    std::string proxy = pool_->proxies.proxyFor(current.scheme, current.hostname(), port);
    // Names behind a SOCKS5 proxy are resolved by the proxy.
    if (proxy.starts_with("socks5://")) proxy.insert(6, "h");

    CURL* h = pool_->take();
    if (h == nullptr) return failure(current.redacted(), "out of memory");
    char errorBuffer[CURL_ERROR_SIZE] = {0};
    answerReader answer(addGzip, isHead);
    hopCall call{
        h, method, current, body, headers, proxy, static_cast<long>(left.count()), pool_->share};
    CURLcode rc = send(call, answer, errorBuffer);
    std::string cause = answer.headDone() ? "" : causeOf(h, rc, errorBuffer);
    pool_->give(h);
    if (!answer.headDone()) return failure(current.redacted(), cause);
    if (!answer.follow())
      return httpAnswer{answer.status(), std::move(answer.header()), std::move(answer.body())};

    const std::string& location = answer.header()["Location"].front();
    auto next = resolveReference(current, location);
    if (!next) {
      return failure(current.redacted(), "failed to parse Location header " +
                                             text::quote(location) + ": " + next.error().text);
    }
    if (sent + 1 >= maxRequests) return failure(location, "stopped after 10 redirects");
    if (answer.status() == 301 || answer.status() == 302 || answer.status() == 303) {
      if (method != "GET" && method != "HEAD") method = "GET";
      withBody = false;
    }
    previous = std::move(current);
    current = std::move(*next);
  }
}

}  // namespace net
