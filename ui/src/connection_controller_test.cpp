/*
 * Feeds event texts to a ConnectionController over a fake channel and checks its status, figures,
 * ticker, sink calls and the stop call on the bridge. The queueing test builds its own controller
 * to see events held, and the field test calls the parsing functions directly; the others work on
 * a Fixture whose events are already released. Timers are real, so tests that wait for a fall-back
 * take over three seconds each.
 */
#include "ui/src/connection_controller.hpp"

#include "ui/src/test_support.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace zorvik::app {
namespace {

using testing::FakeBridge;
using testing::FakeEventChannel;
using testing::spinFor;
using testing::waitUntil;

// A controller on a fake event channel, with the ping and quota sinks
// recorded; `remaining` is what the quota sink answers (nothing: no account).
struct Fixture {
  Fixture()
      : controller(
            &events, &bridge,
            [this](const QString& tag, int delay) { pings.emplace_back(tag, delay); },
            [this](qint64 flow, qint64 pflow) -> std::optional<qint64> {
              syncs.emplace_back(flow, pflow);
              return remaining;
            }) {
    // Ends the hold that the constructor starts with; without it the texts sent would only queue.
    controller.resumeEvents();
  }
  void send(const QString& text) { events.send(text); }

  FakeEventChannel events;
  FakeBridge bridge;
  std::vector<std::pair<QString, int>> pings;
  std::vector<std::pair<qint64, qint64>> syncs;
  // Above zero, so a Sync stops nothing unless a test lowers it.
  std::optional<qint64> remaining = 1000;
  // Declared last because it gets pointers to the fakes and sinks that write to the records: those
  // must be built before it and destroyed after it.
  ConnectionController controller;
};

TEST(ConnectionControllerTest, StartedAndTerminalMoveStatusCountersAndTicker) {
  Fixture f;
  // Nonzero figures first, so the zeros below show that Started cleared them.
  f.controller.setRates(5, 6);
  f.send("Started|");
  EXPECT_EQ(f.controller.status(), ZorvikStatus::Connected);
  EXPECT_EQ(f.controller.tx(), 0);
  EXPECT_EQ(f.controller.rx(), 0);
  EXPECT_TRUE(f.controller.tickerRunning());
  // Waits for a real tick, so the zero after Terminal shows a reset.
  ASSERT_TRUE(waitUntil([&] { return f.controller.runSeconds() >= 1; }));
  f.send("Terminal|");
  EXPECT_EQ(f.controller.status(), ZorvikStatus::Idle);
  EXPECT_EQ(f.controller.runSeconds(), 0);
  EXPECT_FALSE(f.controller.tickerRunning());
  EXPECT_EQ(toString(f.controller.status()), "ZorvikStatus.Idle");
}

TEST(ConnectionControllerTest, EventTextsOneByOne) {
  struct Case {
    const char* name;
    QString text;
    ZorvikStatus status;
    qint64 tx, rx, run;
    std::vector<std::pair<QString, int>> pings;
  };
  // In the blank-tag case the field is " s_12 " and trimming leaves s_12. In the case with delay x
  // only the Ping is dropped, and the Flow after it still sets the rates.
  const Case cases[] = {
      {"flow while idle", "Flow id:1,rx:2048,tx:1024|", ZorvikStatus::Idle, 1024, 2048, 0, {}},
      {"ping with a blank tag and a comma", "Ping tag: s_12 ,delay:35|", ZorvikStatus::Idle, 0, 0, 0,
       {{"s_12", 35}}},
      {"ping timed out and failed", "Ping tag:p_7,delay:0|Ping tag:s_1,delay:-1|", ZorvikStatus::Idle,
       0, 0, 0, {{"p_7", 0}, {"s_1", -1}}},
      {"ping delay not a number", "Ping tag:s_1,delay:x|Flow id:1,rx:1,tx:2|", ZorvikStatus::Idle, 2,
       1, 0, {}},
      {"alived 120", "Alived:120|", ZorvikStatus::Connected, 0, 0, 120, {}},
      {"alived 0", "Alived:0|", ZorvikStatus::Idle, 0, 0, 0, {}},
      {"alived garbage stops the text", "Alived:x|Flow id:1,rx:5,tx:5|", ZorvikStatus::Idle, 0, 0, 0,
       {}},
      {"ignored items", "Connected|CHANGE_LINE_s_1|Tracking:{scope:\"a\",value:\"b\"}|",
       ZorvikStatus::Idle, 0, 0, 0, {}},
      {"missing labels", "Flow id:1,rx:5|Ping tag:s_1|", ZorvikStatus::Idle, 0, 0, 0, {}},
  };
  for (const auto& c : cases) {
    // A new controller per case, so the expected figures come from that text alone.
    Fixture f;
    f.send(c.text);
    EXPECT_EQ(f.controller.status(), c.status) << c.name;
    EXPECT_EQ(f.controller.tx(), c.tx) << c.name;
    EXPECT_EQ(f.controller.rx(), c.rx) << c.name;
    EXPECT_EQ(f.controller.runSeconds(), c.run) << c.name;
    EXPECT_EQ(f.pings, c.pings) << c.name;
  }
}

TEST(ConnectionControllerTest, AlivedThatDoesNotReadLeavesLaterTerminalUnhandled) {
  Fixture f;
  f.send("Started|");
  // The Flow ahead of the bad Alived has taken effect, so rx is 9, while the Terminal behind it is
  // not reached and the status stays Connected.
  f.send("Flow id:1,rx:9,tx:9|Alived:abc|Terminal|");
  EXPECT_EQ(f.controller.status(), ZorvikStatus::Connected);
  EXPECT_EQ(f.controller.rx(), 9);
}

TEST(ConnectionControllerTest, FlowAndSyncInOneText) {
  Fixture f;
  f.send("Flow id:3,rx:2048,tx:1024|Sync id:3,flow:100,pflow:0|");
  EXPECT_EQ(f.controller.rx(), 2048);
  EXPECT_EQ(f.controller.tx(), 1024);
  ASSERT_EQ(f.syncs.size(), 1u);
  EXPECT_EQ(f.syncs[0], (std::pair<qint64, qint64>(100, 0)));
}

TEST(ConnectionControllerTest, QuotaStopOnlyWhileConnected) {
  {
    Fixture f;
    f.remaining = 0;
    // Nothing remains, but the controller is Idle, so no stop may be sent.
    f.send("Sync id:1,flow:0,pflow:0|");
    // Runs on for a moment so that a late stop or status change would show.
    spinFor(50);
    EXPECT_EQ(f.bridge.count("stop"), 0);
    EXPECT_EQ(f.controller.status(), ZorvikStatus::Idle);
  }
  Fixture f;
  f.send("Started|");
  f.remaining = 0;
  f.send("Sync id:1,flow:0,pflow:0|");
  // stop goes first; DisConnecting follows its reply.
  EXPECT_EQ(f.bridge.count("stop"), 1);
  EXPECT_EQ(f.controller.status(), ZorvikStatus::Connected);
  ASSERT_TRUE(waitUntil([&] { return f.controller.status() == ZorvikStatus::DisConnecting; }));
  EXPECT_EQ(f.bridge.count("stop"), 1);
  // Without a Terminal the fall-back ends in Idle.
  ASSERT_TRUE(waitUntil([&] { return f.controller.status() == ZorvikStatus::Idle; }));
  EXPECT_FALSE(f.controller.tickerRunning());
}

TEST(ConnectionControllerTest, SyncWithoutAccountOrNumbersIsDropped) {
  Fixture f;
  f.send("Started|");
  f.remaining.reset();
  // The sink gives no answer, so nothing is stopped, and the Flow behind the Sync still sets rx to
  // 7.
  f.send("Sync id:1,flow:0,pflow:0|Flow id:1,rx:7,tx:8|");
  f.remaining = 0;
  // With 0 remaining the sink's answer would now stop the connection; the unreadable flow ends the
  // parsing before the sink is asked.
  f.send("Sync id:1,flow:zz,pflow:0|");
  spinFor(50);
  EXPECT_EQ(f.bridge.count("stop"), 0);
  EXPECT_EQ(f.controller.rx(), 7);
  EXPECT_EQ(f.controller.status(), ZorvikStatus::Connected);
}

TEST(ConnectionControllerTest, ConnectingFallsBackUnlessStarted) {
  Fixture f;
  f.controller.startConnecting();
  EXPECT_EQ(f.controller.status(), ZorvikStatus::Connecting);
  ASSERT_TRUE(waitUntil([&] { return f.controller.status() == ZorvikStatus::Idle; }));

  f.controller.startConnecting();
  f.send("Started|");
  // Waits 500 ms past the 3000 ms fall-back, so the timer fires while Connected and must leave the
  // status alone.
  spinFor(ConnectionController::fallback_ms + 500);
  EXPECT_EQ(f.controller.status(), ZorvikStatus::Connected);
}

TEST(ConnectionControllerTest, TerminalAfterDisconnectFallbackThenStartedAgain) {
  Fixture f;
  f.send("Started|");
  f.controller.startDisconnecting();
  ASSERT_TRUE(waitUntil([&] { return f.controller.status() == ZorvikStatus::Idle; }));
  // A Terminal arriving after the fall-back finds the state already Idle and must not hinder the
  // next Started.
  f.send("Terminal|");
  EXPECT_EQ(f.controller.status(), ZorvikStatus::Idle);
  EXPECT_FALSE(f.controller.tickerRunning());
  f.send("Started|");
  EXPECT_TRUE(f.controller.tickerRunning());
}

TEST(ConnectionControllerTest, EventsQueueUntilResumed) {
  FakeEventChannel events;
  FakeBridge bridge;
  // Empty sinks are allowed, as the controller tests each one before calling it.
  ConnectionController c(&events, &bridge, {}, {});
  EXPECT_EQ(events.listens, 1);
  events.send(QStringLiteral("Started|"));
  events.send(QStringLiteral("Flow id:1,rx:4,tx:3|"));
  events.send(42);  // not a text: ignored
  EXPECT_EQ(c.status(), ZorvikStatus::Idle);
  c.resumeEvents();
  EXPECT_EQ(c.status(), ZorvikStatus::Connected);
  EXPECT_EQ(c.rx(), 4);
  // A second resume has nothing left to deliver, and later events still get through.
  c.resumeEvents();
  events.send(QStringLiteral("Terminal|"));
  EXPECT_EQ(c.status(), ZorvikStatus::Idle);
}

TEST(ConnectionControllerTest, FieldExtraction) {
  // The tag runs to one character before "delay:", so a comma inside it is kept.
  EXPECT_EQ(eventField("Ping tag:a,b,delay:3", "tag:", "delay:"), QString("a,b"));
  EXPECT_FALSE(eventField("Ping delay:3,tag:a", "tag:", "delay:"));
  EXPECT_EQ(eventNumber(" +42 "), 42);
  EXPECT_EQ(eventNumber("-1"), -1);
  EXPECT_FALSE(eventNumber("4 2"));
  // Refused by its length, which is over the limit of 24 characters.
  EXPECT_FALSE(eventNumber(QString(5000, '9')));
  EXPECT_FALSE(eventNumber(""));
}

}  // namespace
}  // namespace zorvik::app
