// A WebSocket app behind the tunnel, reached from the public side as a visitor's library
// reaches it: the upgrade goes through, every message comes back as it was sent, pings are
// answered by the app, and the close handshake is carried both ways.

#include <gtest/gtest.h>

#include "browser/stream_app.h"
#include "streams/pattern.h"
#include "streams/stream_rig.h"
#include "streams/ws_visitor.h"

namespace streams {
namespace {

wsMessage message(std::size_t size, bool binary) {
  wsMessage m{.binary = binary, .payload = std::string(size, '\0')};
  if (binary) {
    fillPattern(size, m.payload);
  } else {
    for (std::size_t i = 0; i < size; ++i) m.payload[i] = static_cast<char>('a' + i % 26);
  }
  return m;
}

TEST(WebSocketThroughTheTunnel, EchoesTextAndBinaryOfOneByteToOneMiBAndAnswersPings) {
  peers::streamApp app;
  streamRig rig(app.url());
  ASSERT_TRUE(rig.ready()) << rig.logs();
  wsVisitor ws(rig.publicPort(), streamRig::host, "/ws");
  ASSERT_TRUE(ws.open()) << ws.error() << rig.logs();

  // Sizes at each of the WebSocket's length encodings and around a 64 KiB body piece.
  int sent = 0;
  for (std::size_t size : {1, 125, 126, 65535, 65536, 65537, 1 << 20}) {
    for (bool binary : {false, true}) {
      SCOPED_TRACE(testing::Message() << size << (binary ? " bytes binary" : " bytes text"));
      const wsMessage m = message(size, binary);
      ASSERT_TRUE(ws.write(m)) << ws.error() << rig.logs();
      auto echo = ws.read();
      ASSERT_TRUE(echo) << ws.error() << rig.logs();
      EXPECT_EQ(echo->binary, binary);
      EXPECT_TRUE(echo->payload == m.payload) << "an echo of " << echo->payload.size() << " bytes";
      ++sent;
    }
  }

  // Several in flight at once come back in order.
  const std::vector<wsMessage> burst = {message(300000, true), message(3, false),
                                        message(70000, false)};
  for (const auto& m : burst) ASSERT_TRUE(ws.write(m)) << ws.error();
  for (const auto& m : burst) {
    auto echo = ws.read();
    ASSERT_TRUE(echo) << ws.error() << rig.logs();
    EXPECT_TRUE(*echo == m) << "an echo of " << echo->payload.size() << " bytes out of order";
    ++sent;
  }

  // The app's pong comes back before the echo of what followed the ping.
  ASSERT_TRUE(ws.ping("are you there")) << ws.error();
  ASSERT_TRUE(ws.write({.payload = "after the ping"})) << ws.error();
  auto after = ws.read();
  ASSERT_TRUE(after) << ws.error() << rig.logs();
  EXPECT_EQ(after->payload, "after the ping");
  EXPECT_EQ(ws.pongs(), std::vector<std::string>{"are you there"});
  ++sent;

  EXPECT_EQ(ws.close(1000), 1000) << ws.error() << rig.logs();
  EXPECT_EQ(app.echoed(), sent);
}

}  // namespace
}  // namespace streams
