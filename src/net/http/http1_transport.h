#pragma once

// For the .cpp files of src/net that drive libcurl; includes curl's header.

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "net/http/curl_transport.h"

namespace boost::asio {
class io_context;
}

namespace net {

// Hops to the app over plain HTTP/1.1 at an address (no name to look up, no proxy), carried
// on connections of our own on an Asio event loop's thread, whole-body and streamed exchanges
// alike (http1Exchange): a whole-body exchange is one whose answer the hop plan's reader
// gathers and whose body is given whole. The request head and such a body go out in one
// write, and a long body is read straight off the socket into the answer. This is the common
// case of a local app, and it costs a fraction of what the general client costs per exchange.
// Kept-alive connections are reused, newest first; a reused one that the app has closed
// meanwhile is noticed by the exchange it was given to, which tries once more on a new
// connection. Anything else goes to libcurl; so does a whole-body hop whose connection cannot
// be made (onward), and libcurl words the failure.
class http1Transport {
 public:
  // onward takes an exchange this side does not go on with: with toCurl, its planned hop,
  // for libcurl to carry; otherwise a redirect's next hop, still to be planned.
  using onwardFn = std::function<void(std::unique_ptr<inFlightRequest>, bool toCurl)>;

  // multi counts the exchanges and settles those that end here; ended is called after each.
  // Without keepCrowded, a crowded exchange's connection closes when it ends.
  http1Transport(boost::asio::io_context& io, curlTransport& multi, onwardFn onward,
                 std::function<void()> ended, bool keepCrowded);
  ~http1Transport();
  http1Transport(const http1Transport&) = delete;
  http1Transport& operator=(const http1Transport&) = delete;

  // Starts p's planned hop, on the loop's thread, when it is one to carry here; gives p back
  // untouched otherwise. With flow, p is a streamed exchange (p->sink set), whose flow goes
  // there.
  std::unique_ptr<inFlightRequest> start(std::unique_ptr<inFlightRequest> p,
                                         std::shared_ptr<requestFlow>* flow = nullptr);

  std::size_t inFlight() const;
  // Closes the kept-alive connections and stops watching time limits: nothing of this
  // object's keeps the loop running once no exchange is in flight.
  void windDown();
  // Ends every exchange in flight with cause; completions still queued for them are ignored.
  void failAll(std::string_view cause);

 private:
  struct state;
  std::unique_ptr<state> state_;
};

}  // namespace net
