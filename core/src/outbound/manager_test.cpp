#include "outbound/manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace zorvik {
namespace {

OutboundConf make_conf(int n) {
  const std::string text = R"({"stream":{"type":"vless","uuid":"u)" + std::to_string(n) +
                           R"(","relay":{"type":"tcp","addr":"10.0.0.1:)" + std::to_string(1000 + n) +
                           R"("}}})";
  auto conf = OutboundConf::from_settings_json(text);
  EXPECT_TRUE(conf.has_value());
  return std::move(*conf);
}

TEST(OutboundManager, EmptyThenStoredThenReplaced) {
  OutboundManager m;
  EXPECT_FALSE(m.get_outbound().has_value());
  EXPECT_FALSE(m.tag().has_value());
  m.store("a", make_conf(1));
  auto first = m.get_outbound();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(m.tag(), "a");
  m.store("b", make_conf(2));
  // A copy taken before the swap keeps its line; new copies get the new one.
  EXPECT_EQ(std::get<OutboundKind::Vless>(first->kind.value).uuid, "u1");
  EXPECT_EQ(std::get<OutboundKind::Vless>(m.get_outbound()->kind.value).uuid, "u2");
  // Changing a copy leaves the stored value intact.
  std::get<OutboundKind::Vless>(first->kind.value).uuid = "changed";
  auto copy = m.get_outbound();
  std::get<OutboundKind::Vless>(copy->kind.value).uuid.assign(100, 'x');
  EXPECT_EQ(std::get<OutboundKind::Vless>(m.get_outbound()->kind.value).uuid, "u2");
}

TEST(OutboundManager, SnapshotsShareTheRateLimiter) {
  OutboundManager m;
  auto conf = make_conf(1);
  conf.rate_limit = OutboundRateLimit::from_ratelimit(1);
  m.store("a", std::move(conf));
  auto a = m.get_outbound();
  auto b = m.get_outbound();
  ASSERT_TRUE(a && b && a->rate_limit && b->rate_limit);
  EXPECT_EQ(a->rate_limit->limiter, b->rate_limit->limiter);
  // The burst is 64 cells: 4 grants of 16 through one copy use it up, so the
  // other copy must wait at the same instant.
  const std::uint64_t now = 1'000'000;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(a->rate_limit->limiter->acquire(16, now).outcome,
              GcraLimiter::Decision::Outcome::allowed);
  }
  const auto refused = b->rate_limit->limiter->acquire(16, now);
  EXPECT_EQ(refused.outcome, GcraLimiter::Decision::Outcome::wait);
  EXPECT_GT(refused.retry_at_ns, now);
  EXPECT_EQ(b->rate_limit->limiter->acquire(16, refused.retry_at_ns).outcome,
            GcraLimiter::Decision::Outcome::allowed);
}

// Readers copy while a writer swaps the outbound; every copy is one whole
// stored value (uuid and port belong together). Run under ThreadSanitizer
// as well (the tsan preset).
TEST(OutboundManager, ConcurrentReadersAndSwaps) {
  OutboundManager m;
  m.store("t0", make_conf(0));
  std::vector<OutboundConf> confs;
  for (int i = 0; i < 16; ++i) confs.push_back(make_conf(i));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<long> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!done.load() && std::chrono::steady_clock::now() < deadline) {
        const auto c = m.get_outbound();
        if (!c) continue;
        const auto& v = std::get<OutboundKind::Vless>(c->kind.value);
        const int n = std::stoi(v.uuid.substr(1));
        if (c->relay.leaf().address().port() != 1000 + n) torn.fetch_add(1);
        reads.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 1000; ++i) m.store("t" + std::to_string(i), confs[i % confs.size()]);
  done.store(true);
  for (auto& r : readers) r.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(m.tag(), "t999");
}

TEST(RateLimit, ParametersFromTheLineLimit) {
  EXPECT_FALSE(OutboundRateLimit::from_ratelimit(std::nullopt));
  EXPECT_FALSE(OutboundRateLimit::from_ratelimit(0));
  EXPECT_FALSE(OutboundRateLimit::from_ratelimit(-5));
  const auto one = OutboundRateLimit::from_ratelimit(1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->limiter->emission_interval_ns(), 976562u);
  EXPECT_EQ(one->limiter->burst(), 64u);
  EXPECT_EQ(one->bytes_per_second, 1048576u);
  EXPECT_EQ(one->cells_per_grant, 16u);
  const auto fast = OutboundRateLimit::from_ratelimit(976563);
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->limiter->emission_interval_ns(), 1u);
  EXPECT_EQ(fast->limiter->burst(), 20'000'000u);
  const auto max = OutboundRateLimit::from_ratelimit(INT32_MAX);
  EXPECT_EQ(max->limiter->emission_interval_ns(), 1u);

  // More than the burst in one request can never be granted.
  EXPECT_EQ(one->limiter->acquire(65, 0).outcome, GcraLimiter::Decision::Outcome::exceeds_burst);
  EXPECT_EQ(one->limiter->acquire(64, 0).outcome, GcraLimiter::Decision::Outcome::allowed);
}

}  // namespace
}  // namespace zorvik
