/*
 * Drives BridgeHandler through its method calls with fake helper, tunnel and engine, and checks
 * the reply, the recorded side effects and their order. Most tests use the fixture's call(), which
 * demands one reply before the handler returns; the last one goes through HostMethodChannel, where
 * the reply is queued. Helper alerts and pings run later than the reply, so tests pump the event
 * loop for alerts and wait for the global thread pool for pings before looking at the records. The
 * engine fake keeps its record outside the fixture, so it is reset around each test.
 */
#include "macos/Runner/bridge_handler.hpp"
#include "macos/Runner/host_channels.hpp"

#include "macos/Runner/test_support.hpp"
#include "tests/fake_engine/fake_engine.hpp"

#include <QStringList>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QVariantMap>

#include <gtest/gtest.h>

namespace zorvik {
namespace {

namespace fake = zorvik::fake_engine;
using embedding::MethodResult;
using testing::FakeHelper;
using testing::FakeTunnel;

struct Reply {
  int count = 0;
  std::optional<MethodResult> result;
};

class BridgeHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    fake::set_auto_output(false);
    ASSERT_TRUE(dir.isValid());
  }
  void TearDown() override {
    // Pings run on the global pool. Waiting before the reset keeps a late one from being recorded
    // in the next test.
    QThreadPool::globalInstance()->waitForDone(5000);
    fake::reset();
  }

  // One call; the reply must come exactly once, during the handler.
  MethodResult call(const QString& method, const QVariant& args = {}) {
    Reply r;
    handler.handleBridgeCall({method, args}, [&r](const MethodResult& m) {
      ++r.count;
      r.result = m;
    });
    EXPECT_EQ(r.count, 1) << method.toStdString();
    // With no reply this yields an error result, so the caller's own checks fail too instead of
    // reading an empty optional.
    return r.result.value_or(MethodResult::error("none"));
  }

  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& c : fake::calls()) out.push_back(c.entry);
    return out;
  }

  QTemporaryDir dir;
  FakeHelper helper;
  FakeTunnel tunnel;
  platform::MemoryUserDefaults defaults;
  platform::MemorySecretStore secrets;
  FLogger logger{secrets, dir.filePath("Logs/zorvik.log")};
  platform::QtDispatcher dispatcher;
  platform::RecordingSystemLog log;
  // The handler keeps references to the members above, so it is declared last and destroyed first.
  BridgeHandler handler{{helper, tunnel, defaults, logger, dispatcher, log}};
};

// The type is checked as well as the value because QVariant converts: a null value would read as
// false and the number 1 as true.
bool is_bool(const MethodResult& r, bool expected) {
  return r.is_success() && r.value().typeId() == QMetaType::Bool && r.value().toBool() == expected;
}

TEST_F(BridgeHandlerTest, BadOrMissingArgumentsReplyWithoutEngineCall) {
  struct Case {
    const char* method;
    QVariant args;
    bool reply;
  };
  // A missing "outbound" reads as the empty text, which is below the two-character minimum. The
  // policy numbers would turn into valid modes if narrowed to a signed byte, for example 257 into
  // 1 and 128 into -128. "ping" answers true for bad arguments too, as it replies before it looks
  // at the list, and one item that is not a text voids the whole list.
  const std::vector<Case> cases = {
      {"setup", QVariant(), false},
      {"setup", QVariant(QStringList{"env", "config"}), false},
      {"setup", QVariant(QVariantMap{{"env", 5}, {"config", "{}"}}), false},
      {"start_system", QVariant(), false},
      {"start_system", QVariant(QVariantList{"{}"}), false},
      {"start_system", QVariant(QVariantMap{{"line", "{\"id\":1}"}}), false},
      {"start_system", QVariant(QVariantMap{{"outbound", "x"}}), false},
      {"start_system", QVariant(QVariantMap{{"outbound", QVariant()}}), false},
      {"start_system", QVariant(QVariantMap{{"outbound", 42}}), false},
      {"start_tun", QVariant(QVariantMap{{"outbound", "x"}}), false},
      {"start_tun", QVariant(), false},
      {"set_proxy_policy", QVariant(), false},
      {"set_proxy_policy", QVariant("1"), false},
      {"set_proxy_policy", QVariant(1.0), false},
      {"set_proxy_policy", QVariant(true), false},
      {"set_proxy_policy", QVariant(128), false},
      {"set_proxy_policy", QVariant(-129), false},
      {"set_proxy_policy", QVariant(qlonglong(1) << 40), false},
      {"set_proxy_policy", QVariant(256 + 1), false},
      {"ping", QVariant(), true},
      {"ping", QVariant("{\"id\":1}"), true},
      {"ping", QVariant(QVariantList{"{}", 3}), true},
      {"ping", QVariant(QVariantMap{{"a", "b"}}), true},
  };
  // An unconnected tunnel drops messages, which would hide a bad policy being forwarded;
  // connected, it would record it.
  tunnel.current_status = TunnelManager::status_connected;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.args.toString().toStdString());
    EXPECT_TRUE(is_bool(call(c.method, c.args), c.reply));
  }
  // A ping started by mistake would run in the background, so the pool must be idle before the
  // engine record can count as empty.
  QThreadPool::globalInstance()->waitForDone(5000);
  EXPECT_TRUE(fake::calls().empty());
  EXPECT_TRUE(helper.calls.isEmpty());
  EXPECT_TRUE(tunnel.messages.isEmpty());
  EXPECT_TRUE(tunnel.started.isEmpty());
  EXPECT_FALSE(tunnel.b_env().has_value());
}

TEST_F(BridgeHandlerTest, SetupStoresTextsAndRepliesWithEngineVerdict) {
  EXPECT_TRUE(is_bool(call("setup", QVariantMap{{"env", "RU5W"}, {"config", "{}"}}), true));
  // Without "config" the empty text goes to the engine, and a refused set-up
  // still replaces the stored texts.
  fake::set_result("zorvik_runtime_setup_system", 3);
  EXPECT_TRUE(is_bool(call("setup", QVariantMap{{"env", "TkVX"}}), false));
  // A null value counts as the empty text too.
  EXPECT_TRUE(is_bool(call("setup", QVariantMap{{"env", QVariant()}, {"config", "c"}}), false));

  // The engine result 3 set above still applies to the third call, so that one answers false as
  // well.
  const auto calls = fake::calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"RU5W", "{}"}));
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"TkVX", ""}));
  EXPECT_EQ(calls[2].args, (std::vector<std::string>{"", "c"}));
  // The handler stores the texts before it asks the engine, so the values left are those of the
  // last call, although the engine refused it.
  ASSERT_TRUE(tunnel.b_env().has_value());
  EXPECT_EQ(tunnel.b_env()->env, "");
  EXPECT_EQ(tunnel.b_env()->config, "c");
}

TEST_F(BridgeHandlerTest, StartSystemRunsHelperStepsThenEngine) {
  const QString outbound = R"({"id":7,"tag":"hk-1","type":"x","settings":"secret-pass"})";
  EXPECT_TRUE(is_bool(call("start_system", QVariantMap{{"outbound", outbound}}), true));
  // The order matters: the installation check and the ping come before the proxy is enabled, with
  // the HTTP port ahead of the SOCKS port.
  EXPECT_EQ(helper.calls, (QStringList{"check", "ping 2", "enable 1088 1086 5"}));
  ASSERT_EQ(entries(), std::vector<std::string>{"zorvik_runtime_start_system"});
  EXPECT_EQ(fake::calls()[0].args[0], outbound.toStdString());
  EXPECT_TRUE(handler.systemProxyEnabled());
  // Two characters are enough.
  EXPECT_TRUE(is_bool(call("start_system", QVariantMap{{"outbound", "{}"}}), true));
  // The record is not cleared between the two starts, so it holds both.
  EXPECT_EQ(entries().size(), 2u);
}

// The reply is true in each case, so the only sign of a failure is the alert. A helper that is not
// installed gets none from the handler, which stops after the check. The engine must not start and
// the proxy flag must stay off.
TEST_F(BridgeHandlerTest, HelperFailuresSkipEngineAndAlertAfterReply) {
  struct Case {
    const char* name;
    bool installed;
    HelperCallResult ping, enable;
    QStringList helper_calls;
  };
  const std::vector<Case> cases = {
      {"not installed", false, HelperCallResult::success(), HelperCallResult::success(),
       {"check"}},
      {"ping timeout", true, HelperCallResult::timeout(), HelperCallResult::success(),
       {"check", "ping 2", "alert"}},
      {"enable failed", true, HelperCallResult::success(), HelperCallResult::failed("denied"),
       {"check", "ping 2", "enable 1088 1086 5", "alert denied"}},
      // An answer carrying the helper's error is a failure like any other.
      {"helper error", true, HelperCallResult::success(),
       HelperCallResult::failed("no desktop proxy settings found"),
       {"check", "ping 2", "enable 1088 1086 5", "alert no desktop proxy settings found"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigning replaces the state but keeps the object, so the handler's reference to it stays
    // valid.
    helper = FakeHelper{};
    helper.installed = c.installed;
    helper.ping_result = c.ping;
    helper.enable_result = c.enable;
    EXPECT_TRUE(is_bool(call("start_system", QVariantMap{{"outbound", "{\"id\":1}"}}), true));
    // The alert is queued, so it has not run when the reply is sent.
    EXPECT_FALSE(helper.calls.join(",").contains("alert"));
    // Runs the event loop so that the queued alert can execute. In the "not installed" case it
    // also gives an unwanted alert time to show up.
    testing::pump_for(std::chrono::milliseconds(50));
    EXPECT_EQ(helper.calls, c.helper_calls);
    EXPECT_TRUE(fake::calls().empty());
    EXPECT_FALSE(handler.systemProxyEnabled());
  }
}

// Disabling the proxy fails in each case, so whether an alert appears depends only on the proxy
// having been enabled earlier through this handler. The tunnel is stopped when it is connected or
// still connecting, and left alone for status 0.
TEST_F(BridgeHandlerTest, StopAlwaysDisablesProxyAndAlertsOnlyWhenItWasOn) {
  struct Case {
    const char* name;
    bool enable_first;
    int tunnel_status;
    bool expect_alert;
    int expect_tunnel_stops;
  };
  const std::vector<Case> cases = {
      {"never enabled", false, 0, false, 0},
      {"enabled before", true, TunnelManager::status_connecting, true, 1},
      {"tunnel connected", false, TunnelManager::status_connected, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset();
    fake::set_auto_output(false);
    helper = FakeHelper{};
    tunnel.stops = 0;
    tunnel.current_status = c.tunnel_status;
    // The start comes before the helper record is cleared and the failure is set, so it succeeds
    // and leaves only the calls made by "stop" to be checked.
    if (c.enable_first) call("start_system", QVariantMap{{"outbound", "{}"}});
    helper.calls.clear();
    helper.disable_result = HelperCallResult::timeout();

    EXPECT_TRUE(is_bool(call("stop"), false));
    testing::pump_for(std::chrono::milliseconds(50));
    EXPECT_EQ(helper.calls.join(",").contains("alert"), c.expect_alert);
    EXPECT_TRUE(helper.calls.contains("disable 3"));
    // The flag is cleared even though disabling failed, so a second stop would not alert again.
    EXPECT_FALSE(handler.systemProxyEnabled());
    EXPECT_EQ(tunnel.stops, c.expect_tunnel_stops);
    // Only the last entry is compared, because the "enabled before" case has recorded an engine
    // start as well.
    EXPECT_EQ(entries().back(), "zorvik_stop_runtime");
  }
  EXPECT_TRUE(log.lines().contains("stop--called"));
}

TEST_F(BridgeHandlerTest, SetProxyPolicyReachesEngineAndConnectedTunnel) {
  // The reply is false even when the policy is applied, so only the engine and tunnel records show
  // that it worked.
  EXPECT_TRUE(is_bool(call("set_proxy_policy", 2), false));
  EXPECT_TRUE(tunnel.messages.isEmpty());  // tunnel not connected: dropped
  tunnel.current_status = TunnelManager::status_connected;
  // -128 and 127 are the two ends of the accepted range. The unsigned 127 also takes the handler's
  // separate branch for unsigned types.
  EXPECT_TRUE(is_bool(call("set_proxy_policy", qlonglong(-128)), false));
  EXPECT_TRUE(is_bool(call("set_proxy_policy", 127u), false));

  const auto calls = fake::calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].args, std::vector<std::string>{"2"});
  EXPECT_EQ(calls[1].args, std::vector<std::string>{"-128"});
  EXPECT_EQ(calls[2].args, std::vector<std::string>{"127"});
  EXPECT_EQ(tunnel.messages, (QStringList{"setProxyPolicy:-128", "setProxyPolicy:127"}));
}

TEST_F(BridgeHandlerTest, PingRepliesAtOnceAndPingsInBackground) {
  EXPECT_TRUE(is_bool(call("ping", QStringList{"{\"id\":1}", "{\"id\":2}"}), true));
  // An empty list is still a valid list: it reaches the engine as a call without arguments, unlike
  // a list with a bad item, which makes no call.
  EXPECT_TRUE(is_bool(call("ping", QVariantList{}), true));
  ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(5000));
  auto calls = fake::calls();
  ASSERT_EQ(calls.size(), 2u);
  // Background order is not fixed; compare as a set.
  std::sort(calls.begin(), calls.end(),
            [](const auto& a, const auto& b) { return a.args.size() < b.args.size(); });
  EXPECT_TRUE(calls[0].args.empty());
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"{\"id\":1}", "{\"id\":2}"}));
  EXPECT_EQ(fake::live_lists(), 0);
}

TEST_F(BridgeHandlerTest, DidIsStableAndFlagsAreSet) {
  const auto first = call("did");
  const auto second = call("did");
  ASSERT_TRUE(first.is_success());
  EXPECT_EQ(first.value().typeId(), QMetaType::QString);
  EXPECT_EQ(first.value().toString().size(), 35);
  EXPECT_EQ(first.value(), second.value());

  EXPECT_TRUE(is_bool(call("mark_acl_manual"), true));
  // Comparing the whole map shows that marking one kind leaves the other kind's flag unset.
  EXPECT_EQ(defaults.values(), (std::map<QString, bool>{{"sync_acl_manual", true}}));
  EXPECT_TRUE(is_bool(call("mark_acl_platform"), true));
  EXPECT_TRUE(defaults.bool_for_key("sync_acl_platform"));
  EXPECT_TRUE(fake::calls().empty());

  // A mark that cannot be stored answers false.
  platform::MemoryUserDefaults failing;
  failing.set_fail_writes(true);
  // A second handler is needed because the services are fixed at construction; it differs from the
  // fixture's only in its defaults.
  BridgeHandler other{{helper, tunnel, failing, logger, dispatcher, log}};
  for (const char* method : {"mark_acl_manual", "mark_acl_platform"}) {
    std::optional<MethodResult> r;
    other.handleBridgeCall({method, {}}, [&](const MethodResult& m) { r = m; });
    ASSERT_TRUE(r);
    EXPECT_TRUE(is_bool(*r, false)) << method;
  }
}

// Names must match exactly, including case and length. The valid outbound passed along means that
// a loosely matched "start_System" would really start the engine and be noticed.
TEST_F(BridgeHandlerTest, UnknownAndMiscasedNamesAreNotImplemented) {
  for (const char* name : {"DID", "Setup", "start_System", "", "pingx", "mark_acl"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call(name, QVariantMap{{"outbound", "{}"}}).kind(),
              MethodResult::Kind::not_implemented);
  }
  EXPECT_TRUE(fake::calls().empty());
  EXPECT_TRUE(defaults.values().empty());
}

// The tunnel gets the full outbound, but the log gets only a label, since the settings hold
// credentials. The label is the tag, else the numeric id, else a fixed text for input that is not
// a JSON object. Such input is still started, as only its length is checked.
TEST_F(BridgeHandlerTest, TunStartLogsOnlyTheLineLabel) {
  const QString outbound = R"({"id":9,"tag":"jp-2","settings":"vless://user:pw@host"})";
  EXPECT_TRUE(is_bool(call("start_tun", QVariantMap{{"outbound", outbound}}), true));
  EXPECT_EQ(tunnel.started, QStringList{outbound});
  call("start_tun", QVariantMap{{"outbound", R"({"id":9,"settings":"pw"})"}});
  call("start_tun", QVariantMap{{"outbound", "not json, pw"}});
  EXPECT_EQ(log.lines(), (QStringList{"start [tun] outbound:tag=jp-2", "start [tun] outbound:id=9",
                                      "start [tun] outbound:<unreadable>"}));
  EXPECT_TRUE(fake::calls().empty());  // the tunnel runs the engine, not the host
}

// Through the channel as App uses it: App has its reply before the modal
// alert starts, for a start and for a stop.
TEST_F(BridgeHandlerTest, ChannelDeliversTheReplyBeforeTheHelperAlert) {
  HostMethodChannel channel("vantel.zorvi/bridge", dispatcher);
  channel.set_handler([this](const embedding::MethodCall& c, const embedding::ReplyFn& r) {
    handler.handleBridgeCall(c, r);
  });
  struct Case {
    const char* method;
    QVariant args;
    bool enable_first;
  };
  const std::vector<Case> cases = {
      {"start_system", QVariantMap{{"outbound", "{\"id\":1}"}}, false},
      {"stop", QVariant(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    helper = FakeHelper{};
    // This direct call bypasses the channel and turns the proxy on; without it the failing "stop"
    // would raise no alert.
    if (c.enable_first) call("start_system", QVariantMap{{"outbound", "{}"}});
    helper.calls.clear();
    helper.ping_result = HelperCallResult::timeout();
    helper.disable_result = HelperCallResult::failed("gone");
    bool replied = false;
    channel.invoke(c.method, c.args, [&](const MethodResult&) {
      // The reply is noted in the helper's own record, so that one list shows its order relative
      // to the alert.
      helper.calls << "reply";
      replied = true;
    });
    ASSERT_TRUE(testing::pump_until([&] { return helper.calls.join(",").contains("alert"); }));
    // This has to hold before the index check below: for a missing "reply" indexOf gives -1, which
    // would pass the comparison.
    ASSERT_TRUE(replied);
    EXPECT_LT(helper.calls.indexOf("reply"), helper.calls.size() - 1) << helper.calls.join(",").toStdString();
    EXPECT_TRUE(helper.calls.last().startsWith("alert"));
  }
}

}  // namespace
}  // namespace zorvik
