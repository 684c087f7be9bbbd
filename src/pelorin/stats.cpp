#include "pelorin/stats.h"

#include <algorithm>
#include <vector>

void tunnelStats::setStatus(std::string s, std::string e) {
  base::writeLock lock(statusMu);
  status = std::move(s);
  lastErr = std::move(e);
}

statsSnapshot tunnelStats::snapshot() const {
  statsSnapshot snap;
  {
    base::readLock lock(statusMu);
    snap.status = status;
    snap.lastErr = lastErr;
  }
  snap.total = total.load();
  snap.open = open.load();
  snap.errors = errors.load();

  std::vector<duration> window;
  {
    base::lock lock(latMu);
    window.assign(latencies.begin(), latencies.end());
  }
  if (!window.empty()) {
    std::sort(window.begin(), window.end());
    snap.p50 = window[window.size() * 50 / 100];
    snap.p90 = window[window.size() * 90 / 100];
  }
  return snap;
}

void tunnelStats::recordLatency(duration d) {
  base::lock lock(latMu);
  latencies.push_back(d);
  while (latencies.size() > latencyWindow) latencies.pop_front();
}
