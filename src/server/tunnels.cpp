#include "server/tunnels.h"

namespace server {

void tunnel::openStream(protocol::stream::RequestHead, std::string, bool,
                        std::shared_ptr<streamVisitor> v) {
  v->refused(502, "The tunnel client does not take streams.");
}

bool tunnel::expect(const std::string& id, answerHandler h) {
  base::lock lock(mu_);
  if (ended_) return false;
  pending_.insert_or_assign(id, std::move(h));
  return true;
}

std::optional<answerHandler> tunnel::take(const std::string& id) {
  base::lock lock(mu_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return std::nullopt;
  auto h = std::move(it->second);
  pending_.erase(it);
  return h;
}

bool tunnel::waitsFor(const std::string& id) const {
  base::lock lock(mu_);
  return pending_.contains(id);
}

void tunnel::endPending() {
  std::map<std::string, answerHandler> waiting;
  {
    base::lock lock(mu_);
    ended_ = true;
    waiting.swap(pending_);
  }
  // Called outside the lock: a handler may come back to this tunnel.
  for (auto& [id, h] : waiting) h(tunnelAnswer{});
}

std::size_t tunnel::pendingCount() const {
  base::lock lock(mu_);
  return pending_.size();
}

bool tunnelRegistry::claim(const std::shared_ptr<tunnel>& t) {
  base::lock lock(mu_);
  return bySubdomain_.emplace(t->subdomain(), t).second;
}

void tunnelRegistry::release(const tunnel& t) {
  base::lock lock(mu_);
  auto it = bySubdomain_.find(t.subdomain());
  if (it != bySubdomain_.end() && it->second.get() == &t) bySubdomain_.erase(it);
}

std::shared_ptr<tunnel> tunnelRegistry::find(const std::string& subdomain) const {
  base::lock lock(mu_);
  auto it = bySubdomain_.find(subdomain);
  return it == bySubdomain_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<tunnel>> tunnelRegistry::all() const {
  base::lock lock(mu_);
  std::vector<std::shared_ptr<tunnel>> out;
  for (const auto& [name, t] : bySubdomain_) out.push_back(t);
  return out;
}

std::size_t tunnelRegistry::size() const {
  base::lock lock(mu_);
  return bySubdomain_.size();
}

}  // namespace server
