#pragma once

// A streamed exchange carried by libcurl (see curlTransport::beginStream). For the .cpp files
// of src/net that drive libcurl; includes curl's header.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "net/http/body_sink.h"
#include "net/http/curl_transport.h"

namespace net {

// The flow of a streamed exchange on an easy handle: a paused answer pauses the handle's
// receiving (the write callback answers CURL_WRITEFUNC_PAUSE), and a body not fed yet its
// sending (the read callback answers CURL_READFUNC_PAUSE). Runs on the loop's thread.
struct curlStream final : requestFlow {
  curlStream(curlTransport& t, inFlightRequest& p) : transport(t), request(&p) {}

  // Sets the handle's callbacks, body and connect time limit, after the hop's own options:
  // libcurl's limit would cover the whole exchange, which after its head has none (the
  // owner watches the time until the head).
  bool setOptions(CURL* h);

  void pause() override { wantPaused = true; }
  void resume() override;
  void feed(std::string piece) override;
  void endBody() override;
  void cancel() override;

  // What the handle is paused in now, for curl_easy_pause.
  int pausedMask() const;

  curlTransport& transport;
  inFlightRequest* request;  // nullptr once the exchange has ended
  std::deque<std::string> body;
  std::size_t offset = 0;  // into body.front(), sent already
  bool bodyEnded = false;
  bool wantPaused = false;  // the sink asked for a pause
  bool recvPaused = false;  // the write callback answered CURL_WRITEFUNC_PAUSE
  bool sendPaused = false;  // the read callback answered CURL_READFUNC_PAUSE
  int inCallback = 0;       // inside one of libcurl's callbacks: the handle cannot leave now
  bool cancelled = false;
  // Called once the exchange has ended: its owner's watch of the time limit goes.
  std::function<void()> ended;
};

}  // namespace net
