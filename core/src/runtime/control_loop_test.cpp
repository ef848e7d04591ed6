#include "runtime/control_loop.hpp"

#include "runtime/runtime_test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace zorvik {
namespace {

using namespace std::chrono_literals;

TEST(RuntimeMsgTest, TextForms) {
  struct Case {
    RuntimeMsg msg;
    std::string text;
  };
  const Case cases[] = {
      {{msg::Connected{}}, "Connected|"},
      {{msg::Started{}}, "Started|"},
      {{msg::ChangeLine{"hk|1"}}, "CHANGE_LINE_hk|1|"},
      {{msg::Flow{-1, 0, 0}}, "Flow id:-1,rx:0,tx:0|"},
      {{msg::Flow{3, 18446744073709551615ull, 7}}, "Flow id:3,rx:18446744073709551615,tx:7|"},
      {{msg::Sync{7, -5, 0}}, "Sync id:7,flow:-5,pflow:0|"},
      {{msg::Ping{"", -2}}, "Ping tag:,delay:-2|"},
      {{msg::Ping{"a,b", 2147483647}}, "Ping tag:a,b,delay:2147483647|"},
      {{msg::Tracking{"s\"", "v"}}, "Tracking:{scope:\"s\"\",value:\"v\"}|"},
      {{msg::Terminal{}}, "Terminal|"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.msg.text(), c.text);
}

TEST(TickScheduleTest, LateTicksFallDueAtOnceUntilCaughtUp) {
  const auto t0 = TickSchedule::clock::time_point{} + 1h;
  TickSchedule s(t0, 10s);
  EXPECT_EQ(s.next_due(), t0);  // the first tick is due at once
  s.advance();
  EXPECT_EQ(s.next_due(), t0 + 10s);
  // A tick whose report took 25 s ends at t0 + 35 s: the ticks due at 20 s
  // and 30 s are already past and run at once; the schedule keeps its anchor.
  s.advance();
  const auto now = t0 + 35s;
  EXPECT_LE(s.next_due(), now);
  s.advance();
  EXPECT_LE(s.next_due(), now);
  s.advance();
  EXPECT_EQ(s.next_due(), t0 + 40s);
}

TEST(ControlLoopTest, CountsFromTheSharedCountersEveryTick) {
  boost::asio::io_context io;
  auto log = std::make_shared<test::EventLog>();
  auto iface = std::make_shared<test::ScriptedInterface>(log);
  auto counters = std::make_shared<TrafficCounters>();
  counters->received = 600000;
  counters->sent = 1000;
  iface->ticks_before_empty = 2;
  bool ended = false;
  boost::asio::co_spawn(
      io, control_loop(counters, iface, std::make_shared<test::RecordingOutput>(log), 5, 20ms),
      [&](std::exception_ptr) { ended = true; });
  // Two ticks, then the quota runs out on the third.
  io.run_for(5s);
  EXPECT_TRUE(ended);
  const auto events = log->events();
  ASSERT_EQ(events.size(), 8u);
  EXPECT_EQ(events[0], "Flow id:5,rx:600000,tx:1000|");
  EXPECT_EQ(events[1], "Sync id:9,flow:601000,pflow:-1|");
  EXPECT_EQ(events[2], "report:5:601000");
  EXPECT_EQ(events[3], "Flow id:5,rx:600000,tx:1000|");
  EXPECT_EQ(events[events.size() - 2], "Sync id:9,flow:601000,pflow:-1|");
  EXPECT_EQ(events.back(), "Terminal|");
}

}  // namespace
}  // namespace zorvik
