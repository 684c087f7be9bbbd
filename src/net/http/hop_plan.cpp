#include "net/http/hop_plan.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "net/http/curl_options.h"
#include "net/http/http_headers.h"
#include "net/url/url_resolve.h"
#include "text/base64.h"
#include "text/quote.h"
#include "text/strings.h"

namespace net {

namespace {

constexpr int maxRequests = 10;  // the tenth redirect in a row is refused
// libcurl builds a request head in a buffer of at most 1 MiB and fails a larger one as "Out
// of memory"; keep room for the lines it adds itself (Content-Length, proxy lines).
constexpr std::size_t maxRequestHead = (std::size_t{1} << 20) - 1024;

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

// Returning less than given ends the transfer.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  return static_cast<answerReader*>(user)->headerLine({data, size * count}) ? size * count : 0;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  return static_cast<answerReader*>(user)->bodyPiece({data, size * count}) ? size * count : 0;
}

std::string basicAuth(const userInfo& user) {
  std::string plain = user.username + ":" + user.password.value_or("");
  return "Basic " + text::base64Encode(plain);
}

// One request of an exchange, as its options are set on its handle.
struct hopCall {
  CURL* h;
  const std::string& method;
  const url& target;
  const std::string& requestTarget;  // escaped path and query
  const std::string* body;           // nullptr: no body
  const curlHeaderList& headers;
  const std::string& proxy;
  long timeoutMs;
  CURLSH* share;
  const trustRoots& roots;
};

// The request target: through a plain HTTP proxy curl writes the absolute form itself from
// the whole URL; otherwise the target is ours, sent as is.
bool absoluteForm(const std::string& proxy, const url& target) {
  return !proxy.empty() && target.scheme != "https";
}

// The bytes of the request line and header lines as sent (curl's own additions aside).
std::size_t requestHeadSize(std::string_view method, const url& target, std::size_t targetSize,
                            const std::string& proxy, const curlHeaderList& headers) {
  std::size_t line = method.size() + 1 + targetSize + sizeof " HTTP/1.1\r\n" - 1;
  if (absoluteForm(proxy, target)) line += target.scheme.size() + 3 + target.host.size();
  return line + headers.wireBytes() + 2;
}

// Sets the hop's options. A hop whose options libcurl refuses is not sent.
Result<void> setOptions(const hopCall& c, answerReader& answer, char* errorBuffer) {
  curlOptions o(c.h);
  o.set(CURLOPT_ERRORBUFFER, errorBuffer)
      .set(CURLOPT_NOSIGNAL, 1L)
      .set(CURLOPT_SHARE, c.share)
      .set(CURLOPT_PROTOCOLS_STR, "http,https")
      .set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https")
      .set(CURLOPT_TCP_KEEPALIVE, 1L)
      .trust(c.roots);

  std::string curlURL = c.target.scheme + "://" + c.target.host;
  if (absoluteForm(c.proxy, c.target)) {
    curlURL += c.requestTarget;
    o.set(CURLOPT_PATH_AS_IS, 1L);
  } else {
    curlURL += '/';
    o.set(CURLOPT_REQUEST_TARGET, c.requestTarget.c_str());
  }
  o.set(CURLOPT_URL, curlURL.c_str())
      .set(CURLOPT_PROXY, c.proxy.c_str())
      .set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L)
      .set(CURLOPT_HTTPHEADER, c.headers.get());

  if (c.method == "HEAD") {
    o.set(CURLOPT_NOBODY, 1L);
  } else {
    o.set(CURLOPT_CUSTOMREQUEST, c.method.c_str());
    if (c.body != nullptr) {
      o.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(c.body->size()))
          .set(CURLOPT_POSTFIELDS, c.body->data());
    } else {
      o.set(CURLOPT_HTTPGET, 1L);
    }
  }
  o.set(CURLOPT_TIMEOUT_MS, c.timeoutMs)
      .set(CURLOPT_HEADERFUNCTION, &onHeader)
      .set(CURLOPT_HEADERDATA, &answer)
      .set(CURLOPT_WRITEFUNCTION, &onBody)
      .set(CURLOPT_WRITEDATA, &answer);
  if (!o.ok()) {
    return fail(std::string("net/http: the request cannot be built: ") +
                curl_easy_strerror(o.result()));
  }
  return {};
}

// Why no answer head arrived.
std::string causeOf(CURL* h, CURLcode rc, const char* errorBuffer) {
  std::string cause = curlCause(rc, errorBuffer);
  if (rc == CURLE_OK) cause = "server closed the connection before an answer";
  if (rc == CURLE_COULDNT_CONNECT) {
    long osErrno = 0;
    if (curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno) == CURLE_OK && osErrno != 0) {
      cause += " (" +
               std::error_code(static_cast<int>(osErrno), std::generic_category()).message() + ")";
    }
  }
  if (rc == CURLE_OPERATION_TIMEDOUT) cause += " (Client.Timeout exceeded while awaiting headers)";
  return cause;
}

// "100 of 1000 body bytes", or "100 body bytes" when the head announced no length.
std::string bodyProgress(const answerReader& a) {
  std::string s = std::to_string(a.wireBytes());
  if (auto n = a.announcedLength()) s += " of " + std::to_string(*n);
  return s + " body bytes";
}

// Why the body, after a complete head, could not be read to its end.
std::string bodyCause(const transferEnd& end, const answerReader& a) {
  switch (end.how) {
    case transferEnd::kind::timedOut:
      return "time limit reached while reading the body, after " + bodyProgress(a);
    case transferEnd::kind::cutShort:
      return "connection closed after " + bodyProgress(a);
    default:
      return "reading the body failed after " + bodyProgress(a) + ": " + end.cause;
  }
}

// What the hop to current adds to or takes from the forwarded entries.
hopHeaders planHeaders(const headerList& fwd, const url& current, const url* previous,
                       const url& first) {
  hopHeaders plan;
  // The first hop goes to the first host itself.
  plan.dropCredentials =
      previous && !isDomainOrSubdomain(lower(current.hostname()), lower(first.hostname()));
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
void writeHeaders(curlHeaderList& headers, const url& current, const headerList& fwd,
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
  headers.addLine("Accept:");
  headers.addLine("Expect:");
  headers.addLine("Content-Type:");
}

// The value of the first entry named so in any spelling, if any.
const std::string* firstFolded(const headerList& h, std::string_view name) {
  for (const auto& [n, values] : h) {
    if (text::equalFold(n, name) && !values.empty()) return &values.front();
  }
  return nullptr;
}

// How a body fed piece by piece is framed: by the Content-Length the caller gives, else
// chunked; a request to upgrade without a length sends none before the app's 101.
Result<void> planStreamedBody(const headerList& fwd, curlHeaderList& headers, hopPlan::framing& how,
                              std::uint64_t& length) {
  if (const std::string* given = firstFolded(fwd, "Content-Length")) {
    auto [end, ec] = std::from_chars(given->data(), given->data() + given->size(), length);
    if (ec != std::errc{} || end != given->data() + given->size() || given->empty()) {
      return fail("net/http: invalid Content-Length " + text::quote(*given));
    }
    how = hopPlan::framing::length;
    headers.add("Content-Length", *given);
  } else if (firstFolded(fwd, "Upgrade") != nullptr) {
    how = hopPlan::framing::none;
  } else {
    how = hopPlan::framing::chunked;
    headers.add("Transfer-Encoding", "chunked");
  }
  return {};
}

bool framedWithZeroLength(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

}  // namespace

hopPlan::hopPlan(const httpRequest& req, const clientSettings& ctx, clock::time_point deadline)
    : req_(req),
      ctx_(ctx),
      deadline_(deadline),
      current_(&req.target),
      method_(req.method.empty() ? "GET" : req.method),
      withBody_(!req.body.empty()),
      upgrade_(firstFolded(req.header, "Upgrade") != nullptr) {}

std::unexpected<Error> hopPlan::failure(std::string_view shownURL, std::string_view cause) const {
  return fail(opName(req_.method) + " " + text::quote(shownURL) + ": " + std::string(cause));
}

std::unexpected<Error> hopPlan::pastDeadline() const {
  return failure(current_->redacted(),
                 "context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
}

Result<httpAnswer> hopPlan::abandon(std::string_view cause) const {
  return failure(current_->redacted(), cause);
}

Result<void> hopPlan::plan() {
  const headerList& fwd = req_.header;
  if (current_->scheme != "http" && current_->scheme != "https") {
    return failure(current_->redacted(),
                   "unsupported protocol scheme " + text::quote(current_->scheme));
  }
  if (current_->host.empty()) return failure(current_->redacted(), "http: no Host in request URL");

  hopHeaders plan = planHeaders(fwd, *current_, previous_.get(), req_.target);
  if (auto ok = validate(fwd, plan); !ok) return failure(current_->redacted(), ok.error().text);

  const bool isHead = method_ == "HEAD";
  const bool addGzip = !req_.transparent && !hasNonEmpty(fwd, "Accept-Encoding") &&
                       !hasNonEmpty(fwd, "Range") && !isHead;
  headers_.emplace();
  writeHeaders(*headers_, *current_, fwd, plan, ctx_.userAgent, addGzip);
  if (req_.streamedBody) {
    if (auto ok = planStreamedBody(fwd, *headers_, framing_, streamedLength_); !ok) {
      return failure(current_->redacted(), ok.error().text);
    }
  }
  if (!headers_->ok()) return fail("net/http: out of memory while building the header lines");

  static const std::string empty;
  body_ = nullptr;
  if (req_.streamedBody) {
    // Fed by the caller.
  } else if (withBody_) {
    body_ = &req_.body;
  } else if (framedWithZeroLength(method_)) {
    body_ = &empty;
  }

  std::string port = current_->port();
  if (port.empty()) port = current_->scheme == "https" ? "443" : "80";
  proxy_ = ctx_.proxies.proxyFor(current_->scheme, current_->hostname(), port);
  // Names behind a SOCKS5 proxy are resolved by the proxy.
  if (proxy_.starts_with("socks5://")) proxy_.insert(6, "h");

  requestTarget_ = requestURI(*current_);
  if (auto size = requestHeadSize(method_, *current_, requestTarget_.size(), proxy_, *headers_);
      size > maxRequestHead) {
    return fail("net/http: request too large: its request line and header lines take " +
                std::to_string(size) + " bytes, at most " + std::to_string(maxRequestHead) +
                " can be sent");
  }
  if (deadline_ <= clock::now()) return pastDeadline();
  answer_.emplace(addGzip, isHead, req_.room);
  planned_ = true;
  return {};
}

Result<void> hopPlan::prepare(CURL* h) {
  if (!planned_) {
    if (auto ok = plan(); !ok) return ok;
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - clock::now());
  if (left.count() <= 0) return pastDeadline();
  if (h == nullptr) return failure(current_->redacted(), "out of memory");
  // libcurl takes the lines as a list, linked only here: our own connections write the text.
  if (headers_->size() > 0 && headers_->get() == nullptr) {
    return fail("net/http: out of memory while building the header lines");
  }
  if (!errorBuffer_) errorBuffer_ = std::make_unique<char[]>(CURL_ERROR_SIZE);
  errorBuffer_[0] = '\0';
  hopCall call{h,          method_,   *current_, requestTarget_,
               body_,      *headers_, proxy_,    static_cast<long>(left.count()),
               ctx_.share, ctx_.roots};
  return setOptions(call, *answer_, errorBuffer_.get());
}

std::string hopPlan::requestHead() const {
  std::string head;
  head.reserve(method_.size() + requestTarget_.size() + headers_->wireBytes() + 48);
  head.append(method_).append(1, ' ').append(requestTarget_).append(" HTTP/1.1\r\n");
  headers_->appendWire(head);
  if (body_ != nullptr) {
    head.append("Content-Length: ").append(std::to_string(body_->size())).append("\r\n");
  }
  head.append("\r\n");
  return head;
}

std::optional<Result<httpAnswer>> hopPlan::finish(CURL* h, CURLcode rc) {
  transferEnd end;
  if (!answer_->headDone()) {
    end = {transferEnd::kind::failed, causeOf(h, rc, errorBuffer_.get())};
  } else if (rc == CURLE_OPERATION_TIMEDOUT) {
    end.how = transferEnd::kind::timedOut;
  } else if (rc == CURLE_PARTIAL_FILE) {
    end.how = transferEnd::kind::cutShort;
  } else if (rc != CURLE_OK) {
    end = {transferEnd::kind::failed, curlCause(rc, errorBuffer_.get())};
  }
  return finish(end);
}

std::optional<Result<httpAnswer>> hopPlan::finish(const transferEnd& end) {
  planned_ = false;
  answerReader& answer = *answer_;
  if (answer.refusal()) return failure(current_->redacted(), *answer.refusal());
  if (!answer.headDone()) {
    return failure(current_->redacted(),
                   end.cause.empty() ? "server closed the connection before an answer" : end.cause);
  }
  if (!answer.follow()) {
    // A body cut short or corrupt is no answer: none of it is passed on.
    if (end.how != transferEnd::kind::complete) {
      return failure(current_->redacted(), bodyCause(end, answer));
    }
    if (!answer.finish()) return failure(current_->redacted(), *answer.refusal());
    httpAnswer out{answer.status(), {}, std::move(answer.body()), {}};
    if (req_.headerAsFields) {
      out.fields = std::move(answer.fields());
    } else {
      out.header = answer.fields().toMap();
    }
    return out;
  }
  const std::string location(*answer.fields().first("Location"));
  auto next = resolveReference(*current_, location);
  if (!next) {
    return failure(current_->redacted(), "failed to parse Location header " +
                                             text::quote(redactPassword(location)) + ": " +
                                             next.error().text);
  }
  // The Location as received, but never with a password in it.
  if (sent_ + 1 >= maxRequests)
    return failure(redactPassword(location), "stopped after 10 redirects");
  if (answer.status() == 301 || answer.status() == 302 || answer.status() == 303) {
    if (method_ != "GET" && method_ != "HEAD") method_ = "GET";
    withBody_ = false;
  }
  ++sent_;
  // The request's own URL is copied only when a redirect leaves it.
  previous_ = redirected_ ? std::move(redirected_) : std::make_unique<url>(*current_);
  redirected_ = std::make_unique<url>(std::move(*next));
  current_ = redirected_.get();
  return std::nullopt;
}

}  // namespace net
