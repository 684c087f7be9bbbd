#include "term/keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using keys = std::vector<std::string>;

// Feeds the chunks one after another, then lets the ESC wait run out.
keys decode(std::vector<std::string> chunks) {
  term::keyDecoder d;
  keys out;
  for (const auto& c : chunks) d.feed(c, out);
  d.flush(out);
  return out;
}

TEST(Keys, BytesToKeyTexts) {
  struct {
    std::string bytes;
    keys want;
  } cases[] = {
      {"q", {"q"}},
      {"Q", {"Q"}},
      {"qQ1 ", {"q", "Q", "1", " "}},
      {"\x03", {"ctrl+c"}},
      {"\x1b", {"esc"}},
      {"\x1bq", {"alt+q"}},
      {"\x1bQ", {"alt+Q"}},
      {"\x1b\x03", {"alt+ctrl+c"}},
      {"\x1b\x1b", {"alt+esc"}},
      {"\r\t\x7f\x01\x1a", {"enter", "tab", "backspace", "ctrl+a", "ctrl+z"}},
      {"\x1b[A\x1b[B\x1b[C\x1b[D", {"up", "down", "right", "left"}},
      {"\x1bOA\x1bOP", {"up", "f1"}},
      {"\x1b[1;5A\x1b[1;3C\x1b[3~\x1b[5~\x1b[15~\x1b[Z",
       {"ctrl+up", "alt+right", "delete", "pgup", "f5", "shift+tab"}},
      {"\x1b\x1b[A", {"alt+up"}},
      {"\x1b[I\x1b[?1;2cq", {"q"}},  // sequences we do not name are skipped whole
      {"é日", {"é", "日"}},
      {"\x1b[200~hello q\x1b[201~", {"[hello q]"}},
      {"a\x1b[200~\x1b[A\x03\x1b[201~b", {"a", "[\x1b[A\x03]", "b"}},
      {"\x1b[200~\x1b[201~", {"[]"}},
      {"\x1b[", {"alt+["}},  // Alt with "[" alone: nothing followed in time
      {"\xff", {"\xff"}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode({c.bytes}), c.want) << c.bytes;
}

TEST(Keys, SequencesSplitAcrossReads) {
  EXPECT_EQ(decode({"\x1b", "[A"}), keys{"up"});
  EXPECT_EQ(decode({"\x1b[1;", "5A"}), keys{"ctrl+up"});
  EXPECT_EQ(decode({"\xe6", "\x97\xa5"}), keys{"日"});
  EXPECT_EQ(decode({"\x1b[20", "0~pas", "te\x1b[2", "01~"}), keys{"[paste]"});
  // A paste keeps a prefix of its end marker that turns out not to be one.
  EXPECT_EQ(decode({"\x1b[200~a\x1b[2", "x\x1b[201~"}), keys{"[a\x1b[2x]"});
}

TEST(Keys, LoneEscWaitsForTheTimeout) {
  term::keyDecoder d;
  keys out;
  d.feed("\x1b", out);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(d.waiting());
  d.flush(out);
  EXPECT_EQ(out, keys{"esc"});
  EXPECT_FALSE(d.waiting());

  // Two presses of Escape each settled by the timeout are two keys, not Alt+Escape.
  out.clear();
  d.feed("\x1b", out);
  d.flush(out);
  d.feed("\x1b", out);
  d.flush(out);
  EXPECT_EQ(out, (keys{"esc", "esc"}));

  // An open paste is not settled by the timeout: it waits for its end.
  out.clear();
  d.feed("\x1b[200~q", out);
  EXPECT_FALSE(d.waiting());
  d.flush(out);
  EXPECT_TRUE(out.empty());
  d.feed("\x1b[201~", out);
  EXPECT_EQ(out, keys{"[q]"});
}

}  // namespace
