/*
 * Drives the runtime engine through start, stop, restart, ping and failure with fakes in place of
 * sockets and the host, and checks what comes out. The messages it emits and the calls made to the
 * scripted interface land in one shared event log, so their relative order can be compared. The
 * fixture writes a small rule file, then builds an engine with short delays from whatever log,
 * interface, listeners and probe it holds at that moment. The engine works on its own threads, so
 * tests wait for an expected entry with a time limit before asserting on the rest.
 */
#include "runtime/engine.hpp"

#include "common/log.hpp"
#include "outbound/manager.hpp"
#include "runtime/runtime_test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace zorvik {
namespace {

using namespace std::chrono_literals;
using test::EventLog;
using test::RecordingOutput;
using test::ScriptedInterface;

// Settings that start() accepts. The fake listeners take in no traffic, so these tests need
// nothing to be listening at the relay address.
const std::string kSettings =
    R"({"stream":{"type":"socks5","relay":{"type":"tcp","addr":"127.0.0.1:9"}}})";

config::Outbound line(std::int64_t id, std::string tag, std::string settings = kSettings) {
  config::Outbound o;
  o.id = id;
  o.tag = std::move(tag);
  o.settings = std::move(settings);
  o.type = "share";
  return o;
}

// Listeners that bind nothing: creation fails on request, and a created set
// runs until the test ends it or the run closes it.
struct FakeListeners final : ListenerFactory {
  // State shared between the factory and the sets it made, so a test can still read the counters
  // after the engine has destroyed a set. The fields are atomic because the test thread touches
  // them while engine threads run.
  struct Shared {
    // One-shot: create() swaps it back to false, so just the next creation fails.
    std::atomic<bool> fail_next{false};
    // Sticky: nothing here resets it, so once it is set, later sets on the same factory end as
    // well.
    std::atomic<bool> end_running{false};
    // Counts calls to create(), the failing ones included.
    std::atomic<int> created{0};
    // Sets constructed and not yet closed; 0 means every run has let go of its listeners.
    std::atomic<int> open{0};
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();

  class Set final : public ListenerSet {
   public:
    explicit Set(std::shared_ptr<Shared> s) : s_(std::move(s)) { ++s_->open; }
    // A set that is dropped without a close() call still gives back its count.
    ~Set() override { close(); }
    boost::asio::awaitable<Result<void>> run() override {
      // Polls every 5 ms, at most 12000 times, so a forgotten set ends by itself after about 60
      // seconds instead of hanging the test run.
      for (int i = 0; i < 12000 && !closed_ && !s_->end_running; ++i) co_await test::pause(5ms);
      co_return Error(ErrorKind::other, "listener ended");
    }
    void close() override {
      // The exchange makes a second close() harmless: an explicit close followed by the destructor
      // lowers the count once.
      if (!std::exchange(closed_, true)) --s_->open;
    }

   private:
    std::shared_ptr<Shared> s_;
    bool closed_ = false;
  };

  boost::asio::awaitable<Result<std::unique_ptr<ListenerSet>>> create(
      const std::vector<Inbound>&, std::shared_ptr<const Context>,
      std::shared_ptr<OutboundManager>) override {
    // Counted before the failure check, so a test can tell "creation was tried and failed" from
    // "start was refused before any creation".
    ++shared->created;
    if (shared->fail_next.exchange(false)) co_return Error::from_errno(EADDRINUSE);
    co_return std::unique_ptr<ListenerSet>(std::make_unique<Set>(shared));
  }
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    // Tests within one process reuse the path, which TearDown removes each time.
    rpath_ = std::filesystem::temp_directory_path() /
             ("zorvik-engine-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(rpath_ / "acl");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // setup() reads it.
    std::ofstream(rpath_ / "acl" / "main.acl") << "[Rule]\n";
    config_.acl.main_rule_name = "main.acl";
  }
  void TearDown() override { std::filesystem::remove_all(rpath_); }

  // Reads log_, interface_, listeners_ and probe_ at the time of the call, so a test that swaps
  // one of them must do so first. With set_up false the engine gets its options only, and the test
  // makes the registration calls itself.
  std::unique_ptr<RuntimeEngin> make_engine(bool set_up = true) {
    EngineOptions o;
    o.threads = 2;
    o.listeners = listeners_;
    // Short enough that waits of 300 or 400 ms elsewhere reach well past the moment Started would
    // be sent.
    o.started_delay = 100ms;
    o.control_period = 1h;  // the first tick only
    // Must stay between the probe delays used below: 20 ms has to fit, 2000 ms has to exceed it.
    o.ping_limit = 300ms;
    o.probe = probe_;
    auto engine = std::make_unique<RuntimeEngin>(std::move(o));
    if (set_up) {
      EXPECT_TRUE(engine->setup(rpath_.string(), config_));
      EXPECT_TRUE(engine->regist_output_tx(std::make_shared<RecordingOutput>(log_)));
      EXPECT_TRUE(engine->regist_external_interface(interface_));
    }
    return engine;
  }

  std::filesystem::path rpath_;
  config::Config config_;
  std::shared_ptr<EventLog> log_ = std::make_shared<EventLog>();
  // Built from log_, so it has to be declared after it: members are initialised in declaration
  // order.
  std::shared_ptr<ScriptedInterface> interface_ = std::make_shared<ScriptedInterface>(log_);
  std::shared_ptr<FakeListeners> listeners_ = std::make_shared<FakeListeners>();
  // Null unless a test assigns a probe before calling make_engine().
  std::shared_ptr<OutboundProbe> probe_;
};

// Walks through the prerequisites in the order start() checks them: context, output, interface.
// Each step supplies one more and expects the next message.
TEST_F(EngineTest, SetupAndStartRefusalsNameWhatIsMissing) {
  auto engine = make_engine(false);
  auto start = [&] { return engine->start(system_inbounds(), line(1, "a")); };
  EXPECT_EQ(start().error().message(), "runtime start,but context not set");

  config::Config missing = config_;
  missing.acl.main_rule_name = "absent.acl";
  // A failed setup() does not spoil the engine: the next call with a good config succeeds on the
  // same object.
  EXPECT_EQ(engine->setup(rpath_.string(), missing).error().message(), "load main rule failed!");
  ASSERT_TRUE(engine->setup(rpath_.string(), config_));
  EXPECT_EQ(start().error().message(), "runtime start,but output not set");
  ASSERT_TRUE(engine->regist_output_tx(std::make_shared<RecordingOutput>(log_)));
  EXPECT_EQ(start().error().message(), "runtime start,but flow not set");
  EXPECT_TRUE(engine->ping_tcp_outbounds({}));  // a ping needs no interface
  ASSERT_TRUE(engine->regist_external_interface(interface_));
  EXPECT_TRUE(start());
  EXPECT_TRUE(log_->wait_count("Started|", 1));
  // The three refused starts never got as far as creating listeners; only the accepted one did.
  EXPECT_EQ(listeners_->shared->created, 1);
}

TEST_F(EngineTest, PingBeforeSetupFailsAndSendsNothing) {
  auto engine = make_engine(false);
  EXPECT_EQ(engine->ping_tcp_outbounds({line(1, "a")}).error().message(),
            "ping in runtime ,but runtime not set context ");
  ASSERT_TRUE(engine->setup(rpath_.string(), config_));
  EXPECT_EQ(engine->ping_tcp_outbounds({line(1, "a")}).error().message(),
            "ping in runtime ,but runtime not set output ");
  EXPECT_TRUE(log_->events().empty());
}

TEST_F(EngineTest, RunAnnouncesStartedThenReportsFlowSyncAndConsumption) {
  auto engine = make_engine();
  // The id 42 is distinctive so that it can be recognised in the Flow and report entries below.
  ASSERT_TRUE(engine->start(system_inbounds(), line(42, "a")));
  ASSERT_TRUE(log_->wait_count("Started|", 1));
  auto events = log_->events();
  // The control loop's first tick comes at once, in this order.
  auto flow = std::find(events.begin(), events.end(), "Flow id:42,rx:0,tx:0|");
  ASSERT_NE(flow, events.end());
  // Guards the flow[1] and flow[2] reads: both entries must exist in the copied list.
  ASSERT_LT(flow + 2, events.end());
  EXPECT_EQ(flow[1], "Sync id:9,flow:0,pflow:-1|");
  EXPECT_EQ(flow[2], "report:42:0");
  EXPECT_EQ(engine->outbound_manager()->tag(), "a");

  ASSERT_TRUE(engine->stop());
  ASSERT_TRUE(log_->wait_count("Terminal|", 1));
  // Waited for, not read at once, because the listeners may close on an engine thread after the
  // Terminal message is logged.
  ASSERT_TRUE(log_->wait_until([&](auto&) { return listeners_->shared->open == 0; }));
  // The current outbound outlives the stop.
  EXPECT_EQ(engine->outbound_manager()->tag(), "a");
}

// stop() with no earlier start succeeds and still sends Terminal, so a host waiting for that
// message is not left hanging.
TEST_F(EngineTest, StopWithoutRunStillAnnouncesTerminal) {
  auto engine = make_engine();
  ASSERT_TRUE(engine->stop());
  EXPECT_TRUE(log_->wait_count("Terminal|", 1));
}

TEST_F(EngineTest, StopWithinTheFirstSecondEndsWithTerminalAndNoStarted) {
  auto engine = make_engine();
  ASSERT_TRUE(engine->start(system_inbounds(), line(1, "a")));
  // Comes well within the 100 ms announcement delay that make_engine() sets, so the pending
  // Started has to be dropped.
  ASSERT_TRUE(engine->stop());
  ASSERT_TRUE(log_->wait_count("Terminal|", 1));
  // Past the announcement time: nothing follows the Terminal.
  log_->wait_count("Started|", 1, 400ms);
  EXPECT_EQ(log_->count("Started|"), 0u);
  EXPECT_EQ(log_->events().back(), "Terminal|") << log_->events().size();
}

// Starting over a running engine swaps the run without a Terminal for the old one, which a host
// would take as the end of the service.
TEST_F(EngineTest, RestartsReplaceTheRunQuietly) {
  auto engine = make_engine();
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(engine->start(system_inbounds(), line(i, "l" + std::to_string(i))));
    // The log is cumulative, so the i-th start waits for i Started entries in total.
    ASSERT_TRUE(log_->wait_count("Started|", static_cast<std::size_t>(i))) << i;
  }
  EXPECT_EQ(log_->count("Terminal|"), 0u);
  // Five sets were created, and the four replaced ones must be closed by now.
  EXPECT_EQ(listeners_->shared->open, 1);
  EXPECT_EQ(engine->outbound_manager()->tag(), "l5");
}

TEST_F(EngineTest, RejectedStartLeavesTheRunningEngineAlone) {
  auto engine = make_engine();
  ASSERT_TRUE(engine->start(system_inbounds(), line(1, "good")));
  ASSERT_TRUE(log_->wait_count("Started|", 1));
  // An empty stream object is refused while the settings are parsed, before listeners are created,
  // which is why created stays at 1 below.
  auto rejected = engine->start(system_inbounds(), line(2, "bad", R"({"stream":{}})"));
  ASSERT_FALSE(rejected);
  EXPECT_EQ(listeners_->shared->created, 1);
  EXPECT_EQ(listeners_->shared->open, 1);
  EXPECT_EQ(engine->outbound_manager()->tag(), "good");
  // Gives a stray Terminal 200 ms to show up before its absence is checked.
  log_->wait_count("Terminal|", 1, 200ms);
  EXPECT_EQ(log_->count("Terminal|"), 0u);
}

TEST_F(EngineTest, FailedListenerCreationSendsOnlyTerminal) {
  auto engine = make_engine();
  listeners_->shared->fail_next = true;
  // start() reports success although the listeners will fail: they are created asynchronously, so
  // the failure reaches the host as Terminal instead of as a return value.
  ASSERT_TRUE(engine->start(system_inbounds(), line(1, "a")));
  ASSERT_TRUE(log_->wait_count("Terminal|", 1));
  log_->wait_count("Started|", 1, 400ms);
  EXPECT_EQ(log_->events(), std::vector<std::string>{"Terminal|"});
}

// The engine's own records reach the installed log sink under "core": set-up,
// start, line switch, stop, a failed listener creation, a refused start and
// a run whose listeners end by themselves.
TEST_F(EngineTest, OwnRecordsGoToTheLogUnderCore) {
  // A second log, separate from log_, so the engine's log records do not mix with the messages
  // sent to the output.
  auto records = std::make_shared<EventLog>();
  // The sink holds its own reference to records, so it stays valid for as long as it is installed.
  // Entries are stored as category, level and message joined by "|".
  auto previous = log::set_sink([records](log::Category c, log::Level l, std::string_view m) {
    records->add(std::string(log::category_name(c)) + "|" + std::string(log::level_name(l)) + "|" +
                 std::string(m));
  });
  // Puts the former sink back on each way out, a failed ASSERT included. It is declared before the
  // engine and so destroyed after it, which keeps the sink in place while the engine shuts down.
  struct Restore {
    log::Sink sink;
    ~Restore() { log::set_sink(std::move(sink)); }
  } restore{std::move(previous)};

  auto engine = make_engine();
  ASSERT_TRUE(engine->start(system_inbounds(), line(1, "a")));
  ASSERT_TRUE(log_->wait_count("Started|", 1));
  ASSERT_TRUE(engine->start(system_inbounds(), line(2, "b")));
  ASSERT_TRUE(log_->wait_count("Started|", 2));
  ASSERT_TRUE(engine->stop());
  ASSERT_TRUE(log_->wait_count("Terminal|", 1));
  // Makes line c fail after its start was accepted, giving an INFO start record followed by an
  // ERROR one.
  listeners_->shared->fail_next = true;
  ASSERT_TRUE(engine->start(system_inbounds(), line(3, "c")));
  ASSERT_TRUE(log_->wait_count("Terminal|", 2));
  ASSERT_FALSE(engine->start(system_inbounds(), line(4, "d", R"({"stream":{}})")));
  // A refusal composed by the engine itself names its cause.
  ASSERT_FALSE(engine->start(
      system_inbounds(),
      line(4, "d", R"({"stream":{"type":"shadowsocks","method":"rc4","password":"p","relay":)"
                   R"({"type":"tcp","addr":"127.0.0.1:9"}}})")));
  ASSERT_TRUE(engine->start(system_inbounds(), line(5, "e")));
  ASSERT_TRUE(log_->wait_count("Started|", 3));
  // Ends line e from inside its listeners, the third source of Terminal after the stop and the
  // failed creation.
  listeners_->shared->end_running = true;
  ASSERT_TRUE(log_->wait_count("Terminal|", 3));
  const std::string ended = "core|ERROR|engine run ended: its listeners stopped";
  // The record may be written after Terminal is sent, so it is waited for before the full
  // comparison.
  ASSERT_TRUE(records->wait_count(ended, 1));

  // Compares the complete list in order, so an additional record fails the test too. The refused
  // starts leave an ERROR and no "engine start" line, and line e counts as a fresh start, not a
  // switch, because no run was left to replace.
  EXPECT_EQ(records->events(),
            (std::vector<std::string>{
                "core|INFO|engine set up",
                "core|INFO|engine start: line a (id 1)",
                "core|INFO|line switch: line b (id 2) replaces the running line",
                "core|INFO|engine stop",
                "core|INFO|engine start: line c (id 3)",
                "core|ERROR|engine listeners could not be created: " +
                    Error::from_errno(EADDRINUSE).to_string(),
                "core|ERROR|engine start refused: the line settings are not valid",
                "core|ERROR|engine start refused: parse cipher kind err:bad shadowsocks method "
                "'rc4'",
                "core|INFO|engine start: line e (id 5)",
                ended,
            }));
}

TEST_F(EngineTest, ListenerThatEndsByItselfEndsTheRunWithTerminal) {
  auto engine = make_engine();
  ASSERT_TRUE(engine->start(system_inbounds(), line(1, "a")));
  ASSERT_TRUE(log_->wait_count("Started|", 1));
  listeners_->shared->end_running = true;
  ASSERT_TRUE(log_->wait_count("Terminal|", 1));
  EXPECT_TRUE(log_->wait_until([&](auto&) { return listeners_->shared->open == 0; }));
}

TEST_F(EngineTest, UsedUpQuotaSendsSyncAndTerminalAndEndsTheRun) {
  // Set before the engine is built, so the very first control tick already sees no quota left.
  interface_->remain = 0;
  auto engine = make_engine();
  ASSERT_TRUE(engine->start(system_inbounds(), line(1, "a")));
  ASSERT_TRUE(log_->wait_count("Terminal|", 1));
  ASSERT_TRUE(log_->wait_until([&](auto&) { return listeners_->shared->open == 0; }));
  log_->wait_count("Started|", 1, 300ms);
  // The exact list also shows that neither Flow, report nor Started is sent once the quota is
  // found used up.
  EXPECT_EQ(log_->events(), (std::vector<std::string>{"Sync id:9,flow:0,pflow:-1|", "Terminal|"}));
}

// The comparison is case-sensitive and does not trim: a lower-case reply or one with a trailing
// space lets the run go on.
TEST_F(EngineTest, TraceReplyEndsTheRunOnlyWhenExactlyTerminal) {
  struct Case {
    std::string reply;
    bool ends;
  };
  for (const Case& c : {Case{"terminal", false}, Case{"Terminal ", false}, Case{"Terminal", true}}) {
    SCOPED_TRACE(c.reply);
    // Fresh fakes for each case, so entries and counters of the previous round cannot satisfy a
    // wait. The log comes first because the interface is built on it.
    log_ = std::make_shared<EventLog>();
    interface_ = std::make_shared<ScriptedInterface>(log_);
    // A failing report is what makes the engine send a trace, whose reply is under test.
    interface_->report_fails = true;
    interface_->trace_reply = c.reply;
    listeners_ = std::make_shared<FakeListeners>();
    auto engine = make_engine();
    ASSERT_TRUE(engine->start(system_inbounds(), line(3, "a")));
    ASSERT_TRUE(log_->wait_count("trace:1:response status:500 Internal Server Error", 1));
    if (c.ends) {
      ASSERT_TRUE(log_->wait_count("Terminal|", 1));
      EXPECT_TRUE(log_->wait_until([&](auto&) { return listeners_->shared->open == 0; }));
    } else {
      ASSERT_TRUE(log_->wait_count("Started|", 1));
      EXPECT_EQ(log_->count("Terminal|"), 0u);
      EXPECT_EQ(listeners_->shared->open, 1);
    }
  }
}

TEST_F(EngineTest, InterfaceRegistrationGivesTheStoredContextNewCounters) {
  auto engine = make_engine();
  auto before = engine->context()->counters();
  // Marks the old counters; reading 0 after the second registration shows that totals are not
  // carried over.
  before->sent = 500;
  ASSERT_TRUE(engine->regist_external_interface(interface_));
  EXPECT_NE(engine->context()->counters(), before);
  EXPECT_EQ(engine->context()->counters()->sent, 0u);

  // A value with no evident meaning is stored as given, without clamping.
  engine->set_proxy_mode(-7);
  EXPECT_EQ(engine->context()->proxy_mode(), -7);
}

struct FixedProbe final : OutboundProbe {
  // Has no default value, so it must be set before the first ping.
  std::chrono::milliseconds delay;
  bool fail = false;
  boost::asio::awaitable<Result<std::chrono::nanoseconds>> ping(
      OutboundConf, std::shared_ptr<const Context>) override {
    co_await test::pause(delay);
    if (fail) co_return Error(ErrorKind::connection_refused);
    // The additional 900 microseconds expose the conversion to milliseconds: 20 ms becomes 20.9 ms
    // and must be reported as 20, so the value is cut off, not rounded.
    co_return std::chrono::nanoseconds(delay) + std::chrono::microseconds(900);
  }
};

// Covers the three outcomes of a probe: a measured time is reported as it is, a failed probe as
// -1, and one running past the 300 ms ping limit as 0.
TEST_F(EngineTest, PingReportsOneMessagePerLine) {
  struct Case {
    std::chrono::milliseconds delay;
    bool fail;
    std::string expected;
  };
  for (const Case& c : {Case{20ms, false, "Ping tag:t,delay:20|"}, Case{5ms, true, "Ping tag:t,delay:-1|"},
                        Case{2000ms, false, "Ping tag:t,delay:0|"}}) {
    SCOPED_TRACE(c.expected);
    log_ = std::make_shared<EventLog>();
    auto probe = std::make_shared<FixedProbe>();
    probe->delay = c.delay;
    probe->fail = c.fail;
    // Has to precede make_engine(), which copies the pointer into the options.
    probe_ = probe;
    auto engine = make_engine();
    ASSERT_TRUE(engine->ping_tcp_outbounds({line(1, "t")}));
    ASSERT_TRUE(log_->wait_count(c.expected, 1));
  }
}

TEST_F(EngineTest, PingOfRejectedSettingsAndOfAnEmptyList) {
  auto engine = make_engine();
  ASSERT_TRUE(engine->ping_tcp_outbounds({}));
  // Settings that cannot be turned into an outbound are reported as -2 for each line, while the
  // call itself succeeds. An empty tag is passed through unchanged.
  ASSERT_TRUE(engine->ping_tcp_outbounds({line(1, "", "not json"), line(2, "t", "{}")}));
  ASSERT_TRUE(log_->wait_count("Ping tag:,delay:-2|", 1));
  ASSERT_TRUE(log_->wait_count("Ping tag:t,delay:-2|", 1));
  // Two messages in total, so the empty list sent none.
  EXPECT_EQ(log_->events().size(), 2u);
}

}  // namespace
}  // namespace zorvik
