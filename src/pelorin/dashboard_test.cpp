#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stop_token>

#include "pelorin/dashboard_model.h"
#include "pelorin/stats.h"

namespace {

using namespace std::chrono_literals;

TEST(Dashboard, QuitsOnExactlyQEscAndCtrlC) {
  tunnelStats stats;
  dashboardModel m{&stats, true};
  struct {
    const char* key;
    bool quits;
  } cases[] = {{"q", true},      {"esc", true},  {"ctrl+c", true},   {"Q", false},
               {"alt+q", false}, {"[q]", false}, {"alt+esc", false}, {"ctrl+q", false},
               {"qq", false},    {"", false},    {" q", false}};
  for (auto c : cases) {
    auto [next, cmd] = m.Update(term::keyMsg{c.key});
    EXPECT_EQ(next, m) << c.key;
    ASSERT_EQ(bool(cmd), c.quits) << c.key;
    if (cmd) {
      EXPECT_EQ(cmd(std::stop_token{}).type(), typeid(term::quitMsg)) << c.key;
    }
  }
}

TEST(Dashboard, OtherMessagesChangeNothingAndAskForNothing) {
  tunnelStats stats;
  dashboardModel m{&stats, false};
  for (const term::message& msg :
       {term::message(term::windowSizeMsg{80, 24}), term::message(42), term::message()}) {
    auto [next, cmd] = m.Update(msg);
    EXPECT_EQ(next, m);
    EXPECT_FALSE(cmd);
  }
}

// Init and every tick start one 500 ms timer that produces the next tick.
TEST(Dashboard, InitAndEachTickStartTheNextRefreshTimer) {
  tunnelStats stats;
  dashboardModel m{&stats, false};
  auto fromInit = [&] { return m.Init(); };
  auto fromTick = [&] {
    auto [next, cmd] = m.Update(tickMsg{std::chrono::system_clock::now()});
    EXPECT_EQ(next, m);
    return cmd;
  };
  for (const auto& make :
       {std::function<term::command()>(fromInit), std::function<term::command()>(fromTick)}) {
    auto created = std::chrono::steady_clock::now();
    term::command cmd = make();
    ASSERT_TRUE(cmd);
    term::message msg = cmd(std::stop_token{});
    auto waited = std::chrono::steady_clock::now() - created;
    EXPECT_EQ(msg.type(), typeid(tickMsg));
    EXPECT_GE(waited, 500ms);
    EXPECT_LT(waited, 5s);
  }
  // A timer told to stop gives up at once and produces nothing.
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(m.Init()(stop.get_token()).has_value());
}

TEST(Dashboard, ViewShowsTheRecord) {
  tunnelStats stats;
  stats.publicURL = "https://abc.example";
  stats.localURL = "http://127.0.0.1:3000";
  stats.startedAt = std::chrono::steady_clock::now() - 65s;
  stats.setStatus("reconnecting", "dial tcp: refused");
  std::string frame = dashboardModel{&stats, true}.View();
  EXPECT_NE(frame.find("reconnecting"), std::string::npos);
  EXPECT_NE(frame.find("https://abc.example"), std::string::npos);
  EXPECT_NE(frame.find("1m5s"), std::string::npos);
  EXPECT_NE(frame.find("Last error: dial tcp: refused"), std::string::npos);
}

}  // namespace
