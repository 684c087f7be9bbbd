/*
 * Connects libcurl's callbacks to the sink and to a queue of request body pieces. Answer bytes
 * pass through onHead and onPiece to the hop's answer, while onRead drains the queue that feed
 * fills and endBody closes. A callback that must wait sets its paused flag and tells libcurl to
 * pause; resume, feed or endBody later clears that flag and calls curl_easy_pause. Once cancelled
 * is set, the callbacks stop the transfer.
 */
#include "net/http/curl_stream.h"

#include <algorithm>

#include "net/http/curl_options.h"

namespace net {

namespace {

using clock = std::chrono::steady_clock;

// Counts a callback of libcurl's while it runs: the sink may cancel from inside it.
struct inside {
  // A count rather than a flag, because callbacks can nest: a resume from inside the sink may run
  // onPiece within curl_easy_pause, and its return must not hide the outer callback from cancel.
  explicit inside(curlStream& s) : s(s) { ++s.inCallback; }
  ~inside() { --s.inCallback; }
  inside(const inside&) = delete;
  inside& operator=(const inside&) = delete;
  curlStream& s;
};

std::size_t onHead(char* data, std::size_t size, std::size_t count, void* user) {
  auto& s = *static_cast<curlStream*>(user);
  if (s.cancelled || s.request == nullptr) return 0;
  inside in(s);
  const bool ok = s.request->hops.answer().headerLine({data, size * count});
  return ok && !s.cancelled ? size * count : 0;
}

std::size_t onPiece(char* data, std::size_t size, std::size_t count, void* user) {
  auto& s = *static_cast<curlStream*>(user);
  if (s.cancelled || s.request == nullptr) return 0;
  // libcurl keeps the bytes of a paused call and gives them again on the resume.
  if (s.wantPaused) {
    s.recvPaused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  inside in(s);
  const bool ok = s.request->hops.answer().bodyPiece({data, size * count});
  return ok && !s.cancelled ? size * count : 0;
}

std::size_t onRead(char* out, std::size_t size, std::size_t count, void* user) {
  auto& s = *static_cast<curlStream*>(user);
  if (s.cancelled || s.request == nullptr) return CURL_READFUNC_ABORT;
  if (s.body.empty()) {
    if (s.bodyEnded) return 0;
    s.sendPaused = true;
    return CURL_READFUNC_PAUSE;
  }
  std::size_t n = 0;
  const std::size_t room = size * count;
  // Fills the room across pieces: with room for 10 and pieces of 6 and 8 bytes, it sends 6, then
  // 4, and leaves offset at 4 in the second.
  while (n < room && !s.body.empty()) {
    const std::string& front = s.body.front();
    const std::size_t k = std::min(room - n, front.size() - s.offset);
    std::copy_n(front.data() + s.offset, k, out + n);
    n += k;
    s.offset += k;
    if (s.offset == front.size()) {
      s.body.pop_front();
      s.offset = 0;
    }
  }
  inside in(s);
  auto sink = s.request->sink;
  sink->bodyTaken(n);
  return s.cancelled ? CURL_READFUNC_ABORT : n;
}

}  // namespace

bool curlStream::setOptions(CURL* h) {
  hopPlan& hops = request->hops;
  hops.answer().streamTo(request->sink.get(), false,
                         "the app switched protocols (101), which this client carries only over "
                         "plain HTTP to the app itself, not over TLS or through a proxy");
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(hops.deadline() - clock::now());
  curlOptions o(h);
  // The connect limit is at least 1 ms even when the deadline has passed, since libcurl reads 0 as
  // its own default limit.
  o.set(CURLOPT_TIMEOUT_MS, 0L)
      .set(CURLOPT_CONNECTTIMEOUT_MS, std::max<long>(1, static_cast<long>(left.count())))
      .set(CURLOPT_HEADERFUNCTION, &onHead)
      .set(CURLOPT_HEADERDATA, this)
      .set(CURLOPT_WRITEFUNCTION, &onPiece)
      .set(CURLOPT_WRITEDATA, this);
  if (hops.request().streamedBody && hops.bodyFraming() != hopPlan::framing::none) {
    // A length of -1 tells libcurl the size is unknown, so the body's end comes from onRead
    // returning 0.
    const bool sized = hops.bodyFraming() == hopPlan::framing::length;
    o.set(CURLOPT_POST, 1L)
        .set(CURLOPT_READFUNCTION, &onRead)
        .set(CURLOPT_READDATA, this)
        .set(CURLOPT_POSTFIELDSIZE_LARGE,
             sized ? static_cast<curl_off_t>(hops.streamedLength()) : curl_off_t{-1});
  }
  return o.ok();
}

// curl_easy_pause sets both directions at once, so the mask must repeat the one that stays paused:
// a feed during a paused answer passes CURLPAUSE_RECV alone.
int curlStream::pausedMask() const {
  return (recvPaused ? CURLPAUSE_RECV : 0) | (sendPaused ? CURLPAUSE_SEND : 0);
}

void curlStream::resume() {
  wantPaused = false;
  if (request == nullptr || !recvPaused) return;
  // Cleared before the call, as libcurl may deliver the kept piece inside it and onPiece may then
  // set the flag again.
  recvPaused = false;
  curl_easy_pause(request->h, pausedMask());
}

void curlStream::feed(std::string piece) {
  // An empty piece must not be queued: onRead would copy 0 bytes from it and return 0, which
  // libcurl takes as the end of the body.
  if (request == nullptr || bodyEnded || piece.empty()) return;
  body.push_back(std::move(piece));
  if (!sendPaused) return;
  sendPaused = false;
  curl_easy_pause(request->h, pausedMask());
}

void curlStream::endBody() {
  if (request == nullptr || bodyEnded) return;
  bodyEnded = true;
  // If libcurl is not waiting for data, its next onRead finds bodyEnded once the queue is empty.
  if (!sendPaused) return;
  sendPaused = false;
  curl_easy_pause(request->h, pausedMask());
}

void curlStream::cancel() {
  if (request == nullptr || cancelled) return;
  cancelled = true;
  // Inside a callback the handle cannot leave the multi handle: the callback's answer stops
  // the transfer instead, and its end tells the sink nothing.
  if (inCallback == 0) transport.drop(*request);
}

}  // namespace net
