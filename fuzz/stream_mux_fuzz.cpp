// One end of a stream tunnel driven by arbitrary input: a peer's frames, well-formed or not,
// mixed with the local side's actions and the writer's pulls. Whatever arrives, the mux
// keeps its bounds: open streams and records limited, credit within its range and never
// below zero, bytes held for a consumer within the window, nothing reported for a stream
// after its reset, and every message it writes a valid frame.

#include <map>
#include <set>
#include <string>

#include "chunks.h"
#include "protocol/stream_mux.h"

namespace {

namespace st = protocol::stream;

// Turns the input into a series of steps against one mux: the first byte picks the role, the
// second sets one of its limits, and then each step takes a stream number and an action. The mux
// reports to a watcher, whose own record of delivered bytes decides how much a drain step may give
// back. After every step checkBounds compares the mux's counters with the limits. The mux is given
// the watcher at construction, so the watcher is built first.
constexpr std::size_t maxStreams = 4;

// Reads the input from the front; past its end every value is 0.
struct reader {
  std::string_view in;
  std::uint8_t byte() {
    if (in.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(in.front());
    in.remove_prefix(1);
    return b;
  }
  std::uint32_t u32() {
    return std::uint32_t{byte()} << 24 | std::uint32_t{byte()} << 16 | std::uint32_t{byte()} << 8 |
           byte();
  }
  std::string_view bytes(std::size_t n) {
    n = std::min(n, in.size());
    auto out = in.substr(0, n);
    in.remove_prefix(n);
    return out;
  }
};

struct watcher : st::muxListener {
  std::uint32_t window = 0;
  std::map<std::uint32_t, std::size_t> held;  // delivered, not yet drained
  // Never emptied during a run, so any later report for a number that was once reset fails a
  // check.
  std::set<std::uint32_t> gone;

  // Body bytes that come with a head count against the window just like data. The first delivery
  // for a stream starts from the 0 that held[s] creates; 100 bytes held and 50 more make 150,
  // which must still fit.
  void took(std::uint32_t s, std::size_t n) {
    fuzz::check(!gone.contains(s), "nothing is reported after a reset");
    held[s] += n;
    fuzz::check(held[s] <= window, "a consumer never holds more than its window");
  }
  void onRequest(std::uint32_t s, st::RequestHead, std::string_view b, bool) override {
    took(s, b.size());
  }
  void onAnswer(std::uint32_t s, st::AnswerHead h, std::string_view b, bool) override {
    fuzz::check(h.Status == 101 || (h.Status >= 200 && h.Status <= 999), "answer status");
    took(s, b.size());
  }
  void onData(std::uint32_t s, std::string_view b, bool) override { took(s, b.size()); }
  void onReset(std::uint32_t s, st::resetCode, std::string_view, bool) override {
    fuzz::check(gone.insert(s).second, "a stream is reset once");
    held.erase(s);
  }
  void onWritable(std::uint32_t s) override {
    fuzz::check(!gone.contains(s), "nothing is reported after a reset");
  }
};

const std::string_view heads[] = {
    R"({"method":"GET","scheme":"http","host":"h","path":"/","header":{}})",
    R"({"method":"GET","scheme":"http","host":"h","path":"/ws","header":{"Upgrade":["websocket"]}})",
    R"({"status":200,"header":{}})",
    R"({"status":101,"header":{"Upgrade":["websocket"]}})",
    R"({"status":"x"})",
};

std::string peerFrame(reader& r) {
  const std::uint32_t stream = r.byte() % 8;  // 0 now and then: a frame that breaks
  const bool end = (r.byte() & 1) != 0;
  switch (r.byte() % 5) {
    case 0:
      return *st::encodeHead(stream, end, heads[r.byte() % std::size(heads)],
                             std::string(r.byte() * 16u, 'h'));
    case 1: {
      const std::size_t n = r.byte() * 16u;
      // A piece of length 0 always carries the end flag, so a data frame from this branch brings
      // bytes, ends its stream, or both.
      return st::encodeData(stream, end || n == 0, std::string(n, 'd'));
    }
    case 2: {
      // The remainder plus 1 lies in 1 to maxCredit, never 0. Two large increments can add up to
      // more than maxCredit, which the credit check in checkBounds then puts to the test.
      const std::uint32_t inc = r.u32() % st::maxCredit + 1;
      const auto c = st::encodeCredit(stream, inc);
      return std::string(c.data(), c.size());
    }
    case 3:
      return st::encodeReset(stream, static_cast<st::resetCode>(r.byte() % 8 + 1), "r");
    default:
      return std::string(r.bytes(r.byte()));
  }
}

void checkBounds(const st::streamMux& mux, std::uint32_t window) {
  fuzz::check(mux.openStreams() <= maxStreams, "open streams are limited");
  // Records may outnumber open streams, up to 8 for 4. The queue bound below grows with them and
  // allows the size of two frames even with no record at all.
  fuzz::check(mux.records() <= 2 * maxStreams, "stream records are limited");
  fuzz::check(mux.queuedBytes() <= (mux.records() + 1) * 2 * st::maxFrameSize,
              "queued bytes are bounded by the streams");
  // Asks for every nonzero number that a step can pick, so the mux must also answer in range for
  // those that have no stream.
  for (std::uint32_t s = 1; s < 8; ++s) {
    fuzz::check(mux.credit(s) >= -1 && mux.credit(s) <= st::maxCredit, "credit in range");
    fuzz::check(mux.peerCredit(s) >= -1 && mux.peerCredit(s) <= window,
                "the peer's credit never exceeds the window");
    fuzz::check(mux.sendable(s) <= st::maxPiece, "pieces are limited");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  reader r{std::string_view(reinterpret_cast<const char*>(data), size)};
  const auto role = (r.byte() & 1) != 0 ? st::muxRole::server : st::muxRole::client;
  watcher w;
  w.window = st::minWindow;
  st::streamMux mux({role, st::minWindow, st::minWindow + r.byte(), maxStreams}, w);

  for (int step = 0; step < 400 && !r.in.empty(); ++step) {
    const std::uint32_t stream = r.byte() % 8;
    switch (r.byte() % 8) {
      case 0:
      case 1:
        (void)mux.receive(peerFrame(r));
        break;
      case 2:
        if (role == st::muxRole::server) {
          const bool upgrade = (r.byte() & 1) != 0;
          st::RequestHead h{"GET", "http", "h", "/", {}};
          if (upgrade) h.Header["Upgrade"] = {"websocket"};
          (void)mux.open(h, upgrade ? "" : std::string(r.byte(), 'o'), r.byte() & 1);
        } else {
          const std::int64_t status = (r.byte() & 1) != 0 ? 101 : 200;
          (void)mux.answer(stream, {status, {}}, std::string(mux.sendable(stream) / 2, 'a'),
                           r.byte() & 1);
        }
        break;
      case 3:
        (void)mux.send(
            stream, std::string(std::min<std::size_t>(mux.sendable(stream), r.byte() * 64u), 's'),
            r.byte() & 1);
        break;
      case 4:
        (void)mux.reset(stream, st::resetCode::cancel, "local");
        break;
      case 5: {
        // A stream that delivered nothing, or whose entry onReset erased, has 0 here, so draining
        // 0 bytes must succeed for any number, 0 included.
        const std::size_t n = std::min<std::size_t>(w.held[stream], r.byte() * 8u);
        fuzz::check(mux.drained(stream, n).has_value(), "bytes delivered may be drained");
        w.held[stream] -= n;
        break;
      }
      case 6:
        // A byte of 3 gives 4 pulls: at least 1 and at most 8, fewer when the mux has nothing to
        // write.
        for (int i = r.byte() % 8; i >= 0; --i) {
          auto f = mux.nextFrame();
          if (!f) break;
          fuzz::check(f->size() <= st::maxFrameSize, "written frames keep the size limit");
          fuzz::check(st::decodeFrame(f->joined()).has_value(), "written frames decode");
        }
        break;
      default:
        // Steps go on after the loss, so the bounds must also hold for calls on a mux without its
        // tunnel.
        if (r.byte() == 0xFF) mux.tunnelLost("lost");
        break;
    }
    checkBounds(mux, st::minWindow);
  }
  return 0;
}
