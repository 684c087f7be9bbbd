#pragma once

// For the .cpp files of src/net that drive libcurl; includes curl's header.

#include <cstddef>
#include <memory>
#include <string_view>

#include "net/http/curl_transport.h"

namespace boost::asio {
class io_context;
}

namespace net {

// Exchanges run on an Asio event loop's own thread, next to whatever else that thread does,
// with libcurl's socket interface: an exchange started there costs no hand-over to another
// thread, and each socket stays registered with the loop for as long as its connection
// lives.
class loopClient {
 public:
  // At most maxConnections kept-alive connections stay open. Without keepCrowded, the
  // connection of an exchange started in a crowd closes when it ends, as libcurl's does.
  loopClient(boost::asio::io_context& io, std::size_t maxConnections, bool keepCrowded = true);
  ~loopClient();
  loopClient(const loopClient&) = delete;
  loopClient& operator=(const loopClient&) = delete;

  // Starts an exchange, from any thread: on the loop's own at once, from any other at the
  // loop's next turn. Its done is called on the loop's thread, never before this returns.
  // keep holds what the exchange's context lives in until it ends. Gives the exchange back,
  // untouched, once loopEnded has been called.
  std::unique_ptr<inFlightRequest> start(std::unique_ptr<inFlightRequest> p,
                                         std::shared_ptr<const void> keep);

  // Starts a streamed exchange (p->sink set), on the loop's thread only: over our HTTP/1.1
  // transport when it carries the hop, else on libcurl. Its flow comes back.
  std::shared_ptr<requestFlow> stream(std::unique_ptr<inFlightRequest> p,
                                      std::shared_ptr<const void> keep);

  // Exchanges taken that have not ended; read from any thread.
  std::size_t load() const;

  // On the loop's thread: the loop is to stop. Once no exchange is in flight, no wait of
  // this object's is left to keep the loop running. Exchanges started later still run.
  void windDown();

  // On the loop's thread: ends every exchange in flight with cause, at once.
  void failAll(std::string_view cause);

  // From any thread (the loop's own once its run has returned): from now on start gives
  // every exchange back. Exchanges handed over before it are still queued on the loop,
  // which is to run once more for them.
  void loopEnded();

 private:
  struct state;
  std::unique_ptr<state> state_;
};

}  // namespace net
