#include "net/url/url_resolve.h"

#include <string>

namespace net {

namespace {

// Joins an escaped base path and an escaped reference path and removes dot segments.
std::string resolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref.front() != '/') {
    auto slash = base.rfind('/');
    full = std::string(slash == std::string_view::npos ? std::string_view{}
                                                       : base.substr(0, slash + 1));
    full += ref;
  } else {
    full = ref;
  }
  if (full.empty()) return "";

  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    auto slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view{};
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      std::string_view written = std::string_view(dst).substr(1);
      auto index = written.rfind('/');
      std::string kept =
          index == std::string_view::npos ? "" : std::string(written.substr(0, index));
      dst = "/" + kept;
      first = index == std::string_view::npos;
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  if (elem == "." || elem == "..") dst += '/';
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

// Sets the path of u from its escaped form.
Result<void> setEscapedPath(url& u, const std::string& escaped) {
  // A throw-away authority keeps "//" at the front of the path from reading as one.
  auto parsed = parseURL("x://h" + escaped);
  if (!parsed) return std::unexpected(parsed.error());
  u.path = std::move(parsed->path);
  u.rawPath = std::move(parsed->rawPath);
  return {};
}

}  // namespace

Result<url> resolveReference(const url& base, std::string_view refText) {
  auto parsed = parseURL(refText);
  if (!parsed) return parsed;
  url ref = std::move(*parsed);
  url out = ref;
  if (ref.scheme.empty()) out.scheme = base.scheme;
  if (!ref.scheme.empty() || !ref.host.empty() || ref.user) {
    auto ok = setEscapedPath(out, resolvePath(ref.escapedPath(), ""));
    if (!ok) return std::unexpected(ok.error());
    return out;
  }
  if (!ref.opaque.empty()) {
    out.user.reset();
    out.host.clear();
    out.path.clear();
    out.rawPath.clear();
    return out;
  }
  if (ref.path.empty() && !ref.forceQuery && ref.rawQuery.empty()) {
    out.rawQuery = base.rawQuery;
    if (ref.fragment.empty()) {
      out.fragment = base.fragment;
      out.rawFragment = base.rawFragment;
    }
  }
  out.host = base.host;
  out.user = base.user;
  auto ok = setEscapedPath(out, resolvePath(base.escapedPath(), ref.escapedPath()));
  if (!ok) return std::unexpected(ok.error());
  return out;
}

}  // namespace net
