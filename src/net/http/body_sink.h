#pragma once

// An exchange whose bodies flow as pieces: the answer reaches an answerSink (head, pieces,
// then an end or a failure) and the request's body is fed through the exchange's
// requestFlow. Both directions have back-pressure: a paused answer stops the transport
// reading the app's socket, and bodyTaken tells the feeder how much of the request body the
// app's socket has taken.
//
// Everything happens on the thread of the client's own loop (the session's): the sink is
// called there, and the flow's methods must be called there.

#include <cstddef>
#include <memory>
#include <string>

#include "base/error.h"
#include "net/http/head_fields.h"

namespace net {

// Where one answer goes, piece by piece. Calls come in this order: head once (unless the
// exchange fails first), pieces, then exactly one of end or failed; nothing after those.
class answerSink {
 public:
  virtual ~answerSink() = default;

  // The final head (1xx heads other than 101 are not passed on): the status and the fields
  // as they came, Transfer-Encoding included, for the sink to filter.
  virtual void head(int status, headFields fields) = 0;
  // Body bytes as the app sent them, de-chunked; after a 101, every byte the app sends.
  // The view lives until the call returns.
  virtual void piece(std::string_view bytes) = 0;
  // The body is complete (after a 101: the app shut down its sending side).
  virtual void end() = 0;
  // The exchange failed: before the head (the app unreachable, the time limit), or after it
  // (the app's body broke off before its length or last chunk). Nothing more comes.
  virtual void failed(Error why) = 0;

  // n more bytes of the request body were written to the app's socket.
  virtual void bodyTaken(std::size_t n) { (void)n; }

  // A sink that keeps the body as it comes off the wire may offer its own memory for the
  // transport to read into in place: room for n more body bytes, or nullptr (the default:
  // the bytes come as pieces). filled must follow before any other call: got bytes of that
  // room were written, and stand for a piece of them; the rest is given back.
  virtual char* room(std::size_t n) {
    (void)n;
    return nullptr;
  }
  virtual void filled(std::size_t n, std::size_t got) { (void)n, (void)got; }

  // Why the sink cannot take the bytes given so far (a kept body larger than memory allows),
  // asked after each piece; nullptr while it can. The answer is then refused with this cause
  // and nothing more comes.
  virtual const std::string* refusal() const { return nullptr; }
};

// The caller's hold on one streamed exchange in flight.
class requestFlow {
 public:
  virtual ~requestFlow() = default;

  // Stops and restarts the answer's pieces: while paused no piece comes and the transport
  // does not read the app's socket (bytes it had read already wait for resume). Both may be
  // called from inside the sink; the pieces go on after resume returns, not inside it, over
  // our own connections (libcurl may give a piece it kept from inside resume).
  virtual void pause() = 0;
  virtual void resume() = 0;

  // The next piece of the request body (httpRequest::streamedBody), and its end. After a 101
  // the pieces go to the app as they are, and endBody shuts down the sending side.
  virtual void feed(std::string piece) = 0;
  virtual void endBody() = 0;

  // Ends the exchange at once and closes its connection to the app; the sink hears nothing
  // more.
  virtual void cancel() = 0;
};

}  // namespace net
