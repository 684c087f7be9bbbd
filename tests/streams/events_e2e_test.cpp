// An event stream behind the tunnel: each event reaches the visitor as the app sends it,
// not when the answer ends, and the stream outlives the server's request limit, which
// covers only the wait for the answer's head.

#include <gtest/gtest.h>

#include "streams/body_app.h"
#include "streams/stream_rig.h"
#include "streams/visitor.h"

namespace streams {
namespace {

TEST(EventStreamThroughTheTunnel, EachEventReachesTheVisitorAsItIsSentPastTheRequestLimit) {
  bodyApp app;
  // Four events 400 ms apart: the last goes 1.6 s after the head, past the 1 s limit.
  streamRig rig(app.url(), {"-request-timeout", "1s"});
  ASSERT_TRUE(rig.ready()) << rig.logs();
  visitor v(rig.publicPort());
  ASSERT_TRUE(v.send(requestHead("GET", "/events?every=400&count=4", streamRig::host,
                                 "Accept: text/event-stream\r\n")));
  std::string got;
  std::vector<clock::time_point> arrived;
  v.expect([&](std::string_view piece) {
    got += piece;
    for (auto n = std::count(got.begin(), got.end(), '\n') / 2; arrived.size() < std::size_t(n);)
      arrived.push_back(clock::now());
  });
  const auto end = v.read(10s);
  EXPECT_EQ(toString(end), "complete") << rig.logs();
  EXPECT_EQ(v.status(), 200);
  EXPECT_EQ(v.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(got, "data: 1\n\ndata: 2\n\ndata: 3\n\ndata: 4\n\n");

  const auto sent = app.eventTimes();
  ASSERT_EQ(sent.size(), 4u);
  ASSERT_EQ(arrived.size(), 4u);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_LT(arrived[i] - sent[i], 500ms)
        << "event " << i + 1 << " came "
        << std::chrono::duration_cast<std::chrono::milliseconds>(arrived[i] - sent[i]).count()
        << " ms after the app sent it";
  }
}

}  // namespace
}  // namespace streams
