/*
 * Builds a WebSocket connection or HTTP client on a freshly started loop and returns it as a
 * shared pointer whose last release also winds that loop down. Each function starts a loop, makes
 * the part on it and hands both to sharedWithLoop, which ties their lifetimes together.
 */
#include "support/own_loop.h"

#include "net/loop/client_loop.h"
#include "pelorin/forward.h"

namespace testing_support {

namespace {

// Shares the part out; when the last share goes, so does the part, and the loop then ends
// once its work is done.
template <class part>
std::shared_ptr<part> sharedWithLoop(std::shared_ptr<net::clientLoop> loop,
                                     std::shared_ptr<part> p) {
  struct holder {
    holder(std::shared_ptr<net::clientLoop> l, std::shared_ptr<part> x)
        : loop(std::move(l)), p(std::move(x)) {}
    holder(const holder&) = delete;
    holder& operator=(const holder&) = delete;
    ~holder() {
      // The part's reference goes before the loop is told to wind down, whatever the order of the
      // members.
      p.reset();
      loop->windDown();
    }
    std::shared_ptr<net::clientLoop> loop;
    std::shared_ptr<part> p;
  };
  auto h = std::make_shared<holder>(std::move(loop), std::move(p));
  part* at = h->p.get();
  // Aliasing pointer: it points at the part but counts references to the holder, so the last copy
  // to go runs ~holder.
  return std::shared_ptr<part>(std::move(h), at);
}

std::shared_ptr<net::clientLoop> newLoop() {
  auto loop = net::clientLoop::start();
  if (!loop) std::abort();  // no thread for the test: nothing to test
  return std::move(*loop);
}

}  // namespace

Result<std::shared_ptr<net::websocket::connection>> dialOnOwnLoop(
    const std::string& url, const net::websocket::dialOptions& opts) {
  auto loop = newLoop();
  auto conn = net::websocket::dial(loop, url, opts);
  if (!conn) {
    // After a failed dial no holder exists to end this loop later.
    loop->windDown();
    return std::unexpected(conn.error());
  }
  return sharedWithLoop(std::move(loop), std::move(*conn));
}

std::shared_ptr<net::httpClient> clientOnOwnLoop(std::chrono::milliseconds limit) {
  auto loop = newLoop();
  auto client = std::make_shared<net::httpClient>(loop, limit);
  return sharedWithLoop(std::move(loop), std::move(client));
}

std::shared_ptr<net::httpClient> sessionClientOnOwnLoop() {
  auto loop = newLoop();
  auto client = newSessionClient(loop);
  return sharedWithLoop(std::move(loop), std::move(client));
}

}  // namespace testing_support
