#include "server/log_limiter.h"

namespace server {

namespace {

// Events of keys past the limit are counted together under this key, which no address has.
constexpr std::string_view overflowKey = "\x01others";

}  // namespace

logLimiter::logLimiter(clock::duration interval, std::size_t maxKeys)
    : interval_(interval), maxKeys_(maxKeys < 1 ? 1 : maxKeys) {}

std::string logLimiter::summary(const window& w) const {
  if (w.suppressed == 1) return w.last;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(interval_).count();
  return w.last + " (and " + std::to_string(w.suppressed - 1) + " more like it in the last " +
         std::to_string(seconds) + " s)";
}

std::vector<std::string> logLimiter::note(std::string_view key, std::string line,
                                          clock::time_point now) {
  std::vector<std::string> out;
  base::lock lock(mu_);
  std::string k(key);
  // The last free place is kept for the events of all the keys that find no place.
  if (!windows_.contains(k) && windows_.size() + 1 >= maxKeys_) k = overflowKey;
  auto [it, fresh] = windows_.try_emplace(std::move(k), window{now, 0, {}});
  if (fresh) {
    out.push_back(std::move(line));
    return out;
  }
  window& w = it->second;
  if (now - w.start < interval_) {
    ++w.suppressed;
    w.last = std::move(line);
    return out;
  }
  if (w.suppressed > 0) out.push_back(summary(w));
  w = window{now, 0, {}};
  out.push_back(std::move(line));
  return out;
}

std::vector<std::string> logLimiter::sweep(clock::time_point now) {
  std::vector<std::string> out;
  base::lock lock(mu_);
  for (auto it = windows_.begin(); it != windows_.end();) {
    if (now - it->second.start < interval_) {
      ++it;
      continue;
    }
    if (it->second.suppressed > 0) out.push_back(summary(it->second));
    it = windows_.erase(it);
  }
  return out;
}

}  // namespace server
