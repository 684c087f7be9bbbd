#include "protocol/stream_outbox.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/stream_frames.h"

namespace {

using namespace protocol::stream;

outgoingFrame piece(std::string tag) {
  return {"P", std::move(tag)};
}
outgoingFrame control(std::string tag) {
  return {std::move(tag), {}};
}

// The order frames leave in, as "stream:tag" (credit frames as "stream:credit N").
std::vector<std::string> drain(streamOutbox& box) {
  std::vector<std::string> out;
  for (int i = 0; i < 100; ++i) {
    auto p = box.pull();
    if (!p) break;
    std::string tag = p->frame.piece.empty() ? p->frame.header : p->frame.piece;
    if (auto f = decodeFrame(p->frame.joined()); f && std::holds_alternative<creditFrame>(*f))
      tag = "credit " + std::to_string(std::get<creditFrame>(*f).increment);
    out.push_back(std::to_string(p->stream) + ":" + tag);
  }
  return out;
}

TEST(StreamOutbox, GrantsThenControlThenPiecesRoundRobin) {
  streamOutbox box;
  box.push(1, piece("a1"), true);
  box.push(1, piece("a2"), true);
  box.push(2, piece("b1"), true);
  box.push(3, control("head3"), false);
  box.grant(2, 100);
  box.grant(2, 50);  // one frame carries the sum
  box.push(3, piece("c1"), true);
  EXPECT_EQ(drain(box),
            (std::vector<std::string>{"2:credit 150", "3:head3", "1:a1", "2:b1", "3:c1", "1:a2"}));
  EXPECT_TRUE(box.empty());
  EXPECT_EQ(box.bytes(), 0u);
}

TEST(StreamOutbox, AStreamsFramesKeepTheirOrder) {
  // A reset queued behind a piece of its stream never overtakes it, although resets go
  // ahead of other streams' pieces.
  streamOutbox box;
  box.push(1, piece("a1"), true);
  box.push(1, control("reset1"), false);
  box.push(2, piece("b1"), true);
  box.push(2, control("end2"), false);
  box.push(3, control("reset3"), false);
  EXPECT_EQ(drain(box),
            (std::vector<std::string>{"3:reset3", "1:a1", "1:reset1", "2:b1", "2:end2"}));
}

TEST(StreamOutbox, DropForgetsAStreamEverywhere) {
  streamOutbox box;
  box.push(1, piece("a1"), true);
  box.push(1, control("x"), false);
  box.grant(1, 10);
  box.push(2, piece("b1"), true);
  EXPECT_TRUE(box.holdsPiece(1));
  box.drop(1);
  box.dropGrant(2);  // nothing to drop: harmless
  EXPECT_FALSE(box.holds(1));
  EXPECT_EQ(box.bytes(), 3u);
  EXPECT_EQ(drain(box), (std::vector<std::string>{"2:b1"}));
}

}  // namespace
