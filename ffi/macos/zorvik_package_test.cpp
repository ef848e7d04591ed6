/*
 * Exercises the host-side wrapper against a fake engine that records each call with its arguments,
 * returns preset result codes and counts the strings and lists still alive. The fixture resets
 * both the fake and the wrapper's callback slot around each test, because both outlive a single
 * test. Output tests emit texts, then drain the fake before they look at results, since deliveries
 * may run on other threads.
 */
#include "ffi/macos/zorvik_package.hpp"

#include "tests/fake_engine/fake_engine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zorvik::ZorvikPackage {
namespace {

namespace fake = zorvik::fake_engine;
using namespace std::chrono_literals;

class ZorvikPackageTest : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset(); }
  void TearDown() override {
    // The slot belongs to the whole process, so a callback left here would receive the next test's
    // texts through references to locals that are gone.
    unregist_out_callback();
    fake::reset();
  }
};

TEST_F(ZorvikPackageTest, TextsCrossAsUtf8AndEveryEngineStringIsFreed) {
  // The length is explicit because a plain literal would end at the NUL: 4 + 1 + 8 = 13 bytes must
  // cross.
  const std::string env("ZW52\0with-nul", 13), config = "{\"名\":1}";
  fake::set_result("zorvik_runtime_setup_system", -2);
  fake::set_result("zorvik_runtime_start_system", 100);
  fake::set_auto_output(false);

  EXPECT_EQ(zorvik_runtime_setup_system(env, config), -2);
  EXPECT_EQ(zorvik_runtime_setup_tun("e", "c", "/rules"), 0);
  EXPECT_EQ(zorvik_runtime_start_system("{}"), 100);
  EXPECT_EQ(zorvik_runtime_start_tun("o", -1), 0);
  EXPECT_EQ(zorvik_stop_runtime(), 0);
  EXPECT_EQ(zorvik_pin_tcp({"a", "", "c"}), 0);
  EXPECT_EQ(zorvik_pin_tcp({}), 0);
  EXPECT_EQ(zorvik_panel_proxy_mode(-128), 0);

  const std::vector<fake::Call> expected = {
      {"zorvik_runtime_setup_system", {env, config}},
      {"zorvik_runtime_setup_tun", {"e", "c", "/rules"}},
      {"zorvik_runtime_start_system", {"{}"}},
      {"zorvik_runtime_start_tun", {"o", "-1"}},
      {"zorvik_stop_runtime", {}},
      {"zorvik_pin_tcp", {"a", "", "c"}},
      {"zorvik_pin_tcp", {}},
      {"zorvik_panel_proxy_mode", {"-128"}},
  };
  const auto calls = fake::calls();
  // An assertion that stops the test, since the loop below indexes both vectors with one counter.
  ASSERT_EQ(calls.size(), expected.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].entry, expected[i].entry);
    EXPECT_EQ(calls[i].args, expected[i].args) << calls[i].entry;
  }
  EXPECT_EQ(fake::live_strings(), 0);
  EXPECT_EQ(fake::live_lists(), 0);
}

TEST_F(ZorvikPackageTest, OutputReachesOnlyTheLatestCallbackAndIsFreed) {
  std::mutex mutex;
  std::vector<std::string> first, second;
  regist_out_callback([&](const std::string& t) {
    std::lock_guard lock(mutex);
    first.push_back(t);
    return true;
  });
  fake::emit_texts({"Connected|"});
  ASSERT_TRUE(fake::drain(5s));
  regist_out_callback([&](const std::string& t) {
    std::lock_guard lock(mutex);
    second.push_back(t);
    // out_msg() discards the callback's result, so false must not stop the second text.
    return false;  // ignored
  });
  fake::emit_texts({"Started|", "Flow id:1,rx:2,tx:3|"});
  ASSERT_TRUE(fake::drain(5s));

  std::lock_guard lock(mutex);
  EXPECT_EQ(first, (std::vector<std::string>{"Connected|"}));
  EXPECT_EQ(second, (std::vector<std::string>{"Started|", "Flow id:1,rx:2,tx:3|"}));
  EXPECT_EQ(fake::live_strings(), 0);
}

TEST_F(ZorvikPackageTest, WithoutCallbackTextsAreDroppedAndStillFreed) {
  std::atomic<int> seen{0};
  regist_out_callback([&](const std::string&) { return ++seen, true; });
  unregist_out_callback();
  fake::emit_texts({"Terminal|", "Terminal|"});
  ASSERT_TRUE(fake::drain(5s));
  EXPECT_EQ(seen.load(), 0);
  EXPECT_EQ(fake::live_strings(), 0);
}

// Registrations on one thread while the engine delivers on another: every
// delivery finishes with a live callback (ASan watches the captured state).
TEST_F(ZorvikPackageTest, ReplacingTheCallbackDuringDeliveriesIsSafe) {
  std::atomic<int> delivered{0};
  std::vector<std::string> burst(2000, "Ping tag:x,delay:1|");
  fake::emit_texts(burst);
  for (int i = 0; i < 200; ++i) {
    auto state = std::make_shared<std::vector<int>>(16, i);
    regist_out_callback([state, &delivered](const std::string&) {
      delivered += (*state)[0] >= 0 ? 1 : 0;
      return true;
    });
    // Empties the slot at i = 0, 50, 100 and 150; texts delivered in such a gap are dropped, which
    // is why the count below has only an upper bound.
    if (i % 50 == 0) unregist_out_callback();
  }
  ASSERT_TRUE(fake::drain(10s));
  EXPECT_LE(delivered.load(), 2000);
  EXPECT_EQ(fake::live_strings(), 0);
}

}  // namespace
}  // namespace zorvik::ZorvikPackage
