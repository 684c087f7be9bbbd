#include "pelorin/dashboard.h"

#include "pelorin/dashboard_model.h"
#include "pelorin/dashboard_view.h"

namespace {

term::command tickCommand() {
  return term::tick(refreshInterval, [](std::chrono::system_clock::time_point at) {
    return term::message(tickMsg{at});
  });
}

}  // namespace

term::command dashboardModel::Init() const {
  return tickCommand();
}

std::pair<dashboardModel, term::command> dashboardModel::Update(const term::message& msg) const {
  if (auto* key = std::any_cast<term::keyMsg>(&msg)) {
    if (key->key == "q" || key->key == "esc" || key->key == "ctrl+c") return {*this, term::quit()};
    return {*this, nullptr};
  }
  if (msg.type() == typeid(tickMsg)) return {*this, tickCommand()};
  return {*this, nullptr};
}

std::string dashboardModel::View() const {
  return dashboardFrame({stats->snapshot(), stats->publicURL, stats->localURL,
                         std::chrono::steady_clock::now() - stats->startedAt, debug,
                         term::stdoutProfile()});
}

Result<void> runDashboard(tunnelStats& stats, bool debug) {
  term::options opts;
  opts.altScreen = true;
  // However a started loop ends, the caller ends the process with status 0: how it ended has
  // nothing to add.
  auto ended = term::run(dashboardModel{&stats, debug}, opts);
  if (!ended) return std::unexpected(ended.error());
  return {};
}
