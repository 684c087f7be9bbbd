// The logs' timer: buffered access-log lines and held-back refusal counts go out every second.

#include <boost/asio/steady_timer.hpp>

#include "server/state.h"

namespace server {

namespace {

void flushAgain(serverState& st, std::shared_ptr<asio::steady_timer> timer) {
  timer->expires_after(std::chrono::seconds(1));
  timer->async_wait([&st, timer](boost::system::error_code ec) {
    if (ec) return;
    flushLogs(st, false);
    flushAgain(st, timer);
  });
}

}  // namespace

void flushLogs(serverState& st, bool atEnd) {
  auto now = logLimiter::clock::now();
  // At the end every count still held back is written, its interval over or not.
  if (atEnd) now += std::chrono::hours(1);
  for (const auto& line : st.refusals.sweep(now)) logEvent(line);
  st.accessLog.flush();
}

void flushLogsEverySecond(serverState& st) {
  flushAgain(st, std::make_shared<asio::steady_timer>(st.ioc));
}

}  // namespace server
