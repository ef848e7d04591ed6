/*
 * Drives the event relay from its sources to a recording sink, with a fake engine and a fake
 * tunnel around a real dispatcher and real notification centers. Deliveries are queued on the main
 * thread, which is also the test's thread, so a test has to pump the event loop before it looks at
 * the received texts. The cases cover order, cancelling and listening again, duplicates, unusable
 * payloads and a handler that dies with work still queued.
 */
#include "macos/Runner/event_handler.hpp"

#include "ffi/macos/zorvik_package.hpp"
#include "macos/Runner/host_channels.hpp"
#include "macos/Runner/test_support.hpp"
#include "tests/fake_engine/fake_engine.hpp"

#include <QThread>

#include <gtest/gtest.h>

namespace zorvik {
namespace {

namespace fake = zorvik::fake_engine;
using namespace std::chrono_literals;

class EventRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    channel.set_stream_handler(handler);
  }
  // The engine callback outlasts onCancel and even the handler, so it has to be taken out here or
  // it would still be registered in the next test.
  void TearDown() override {
    ZorvikPackage::unregist_out_callback();
    fake::reset();
  }

  void listen() {
    // listen() returns an optional error, so a false value means success.
    ASSERT_FALSE(channel.listen({}, [this](const QVariant& e) {
      received << e.toString();
      if (!dispatcher.on_main_thread()) off_main = true;
    }));
  }

  // Emits from the engine's worker thread and waits for the deliveries.
  void engine_says(const std::vector<std::string>& texts) {
    fake::emit_texts(texts);
    // drain() covers only the engine's side. The sink is reached by work queued on this thread,
    // which runs once the loop is pumped.
    ASSERT_TRUE(fake::drain(5s));
    testing::pump_for(30ms);  // queued deliveries run on this (main) thread
  }

  // Declared before the handler and so destroyed after it: the handler keeps references to these
  // four, and its destructor still calls both centers.
  platform::QtDispatcher dispatcher;
  platform::NotificationCenter local;
  platform::NotificationCenter darwin;
  testing::FakeTunnel tunnel;
  std::shared_ptr<EventHandler> handler =
      std::make_shared<EventHandler>(dispatcher, tunnel, local, darwin);
  HostEventChannel channel{"vantel.zorvi/event", dispatcher};
  QStringList received;
  bool off_main = false;
};

TEST_F(EventRelayTest, EngineTextReachesSinkOnceOnMainThread) {
  listen();
  engine_says({"Terminal|"});
  EXPECT_EQ(received, QStringList{"Terminal|"});
  EXPECT_FALSE(off_main);
}

TEST_F(EventRelayTest, ThousandTextsKeepTheirOrder) {
  listen();
  std::vector<std::string> texts;
  QStringList expected;
  for (int i = 0; i < 1000; ++i) {
    texts.push_back("Flow id:" + std::to_string(i) + ",rx:1,tx:2|");
    expected << QString::fromStdString(texts.back());
  }
  fake::emit_texts(texts);
  ASSERT_TRUE(fake::drain(10s));
  // Waiting for the 1000th text is not enough to prove the count; the short pump after it would
  // let a surplus delivery show up.
  ASSERT_TRUE(testing::pump_until([&] { return received.size() >= 1000; }));
  testing::pump_for(20ms);
  EXPECT_EQ(received, expected);
  EXPECT_FALSE(off_main);
}

TEST_F(EventRelayTest, CancelStopsDeliveryAndListenResumes) {
  listen();
  engine_says({"Started|"});
  ASSERT_FALSE(channel.cancel());
  // The engine callback is still registered here. Its texts are posted to the local center, where
  // no observer is left to pass them on.
  engine_says({"Flow id:1,rx:1,tx:1|", "Terminal|"});
  EXPECT_EQ(received, QStringList{"Started|"});
  EXPECT_EQ(local.observer_count("ContainAppMessage"), 0u);
  EXPECT_EQ(darwin.observer_count("zorvik.tunnel.msg"), 0u);

  listen();
  engine_says({"Started|"});
  EXPECT_EQ(received, (QStringList{"Started|", "Started|"}));
}

TEST_F(EventRelayTest, ListeningTwiceDeliversEachTextOnce) {
  listen();
  listen();
  // Directly on the handler as well, without the channel in between.
  handler->onListen({}, [this](const QVariant& e) { received << e.toString(); });
  // Three listens came before this. The last one put its own sink in place, and the nonzero tokens
  // kept the observers at one per center.
  engine_says({"Started|", "Terminal|"});
  EXPECT_EQ(received, (QStringList{"Started|", "Terminal|"}));
  EXPECT_EQ(local.observer_count("ContainAppMessage"), 1u);
  EXPECT_EQ(darwin.observer_count("zorvik.tunnel.msg"), 1u);
}

TEST_F(EventRelayTest, TextsWithNobodyListeningAreDropped) {
  engine_says({"Started|"});  // before any listener: no callback registered
  listen();
  channel.cancel();
  engine_says({"Terminal|"});  // callback registered, nobody observes
  listen();
  // Only this text arrives, which shows that earlier ones are not kept for a later listener.
  engine_says({"Connected|"});
  EXPECT_EQ(received, QStringList{"Connected|"});
}

TEST_F(EventRelayTest, OnlyTextMessagesAreForwarded) {
  listen();
  // No "message" key, then a number under it, then a wrong key: handleLocalNotification returns
  // early for all three, and only the fourth post holds a string.
  local.post("ContainAppMessage", {});
  local.post("ContainAppMessage", {{"message", 5}});
  local.post("ContainAppMessage", {{"other", "x"}});
  local.post("ContainAppMessage", {{"message", "Ping tag:a,delay:-1|"}});
  testing::pump_for(30ms);
  EXPECT_EQ(received, QStringList{"Ping tag:a,delay:-1|"});
}

TEST_F(EventRelayTest, TunnelRepliesBecomeOneEventEach) {
  struct Case {
    const char* name;
    int status;
    std::optional<QByteArray> reply;
    QStringList events;
    int messages;
  };
  const std::vector<Case> cases = {
      {"empty reply", TunnelManager::status_connected, QByteArray(), {""}, 1},
      {"two texts in one reply", TunnelManager::status_connected,
       QByteArray("Alived:12|Flow id:1,rx:2,tx:3|"), {"Alived:12|Flow id:1,rx:2,tx:3|"}, 1},
      {"not UTF-8", TunnelManager::status_connected, QByteArray("\xff\xfe", 2), {}, 1},
      {"no data", TunnelManager::status_connected, std::nullopt, {}, 1},
      {"disconnected", 0, QByteArray("x"), {}, 0},
  };
  listen();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    received.clear();
    tunnel.messages.clear();
    tunnel.current_status = c.status;
    tunnel.reply_data = c.reply;
    darwin.post("zorvik.tunnel.msg");
    // Cases that expect nothing have no event to wait for; the fixed pump below gives an unwanted
    // one time to appear.
    if (!c.events.isEmpty()) {
      ASSERT_TRUE(testing::pump_until([&] { return !received.isEmpty(); }));
    }
    testing::pump_for(50ms);
    EXPECT_EQ(received, c.events);
    EXPECT_EQ(tunnel.messages.size(), c.messages);
    if (c.messages > 0) {
      EXPECT_EQ(tunnel.messages[0], "fetchMessages:");
    }
  }
  EXPECT_FALSE(off_main);
}

TEST_F(EventRelayTest, PendingDeliveryAfterHandlerIsGoneIsDropped) {
  listen();
  handler->sendToVantel("Started|");
  // The channel and the fixture both share ownership, so both must let go before the pump for the
  // handler to be destroyed with its delivery pending.
  channel.set_stream_handler(nullptr);
  handler.reset();  // the queued work holds it weakly
  testing::pump_for(30ms);
  EXPECT_TRUE(received.isEmpty());
  engine_says({"Terminal|"});  // its callback outlives it harmlessly
  EXPECT_TRUE(received.isEmpty());
}

}  // namespace
}  // namespace zorvik
