// The routing decision runs once per new connection. Figures: a decision
// answered from the cache, a decision that misses the cache and goes through
// every matcher, decisions per second from 4 threads sharing one context (the
// engine's shape), and the build of a context with a 100k-line rule file.
// Rule sets are generated: 10k DOMAIN-SUFFIX, 2k DOMAIN, 200 DOMAIN-KEYWORD
// and 10k IP-CIDR rules (half IPv4, half IPv6).
#include "app/context.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;
using zorvik::Address;
using zorvik::Context;
using zorvik::SocketAddr;

const char* policy(std::mt19937& rng) {
  static const char* const names[] = {"PROXY", "DIRECT", "REJECT"};
  return names[rng() % 3];
}

// `scale` multiplies every rule count.
std::string make_rules(int scale) {
  std::mt19937 rng(12345);
  std::string text = "# generated\n[Rule]\n";
  for (int i = 0; i < 10000 * scale; ++i) {
    text += "DOMAIN-SUFFIX,svc" + std::to_string(i) + ".example" + std::to_string(i % 97) +
            ".com," + policy(rng) + "\n";
  }
  for (int i = 0; i < 2000 * scale; ++i) {
    text += "DOMAIN,host" + std::to_string(i) + ".example.net," + policy(rng) + "\n";
  }
  for (int i = 0; i < 200 * scale; ++i) {
    text += "DOMAIN-KEYWORD,kw" + std::to_string(100000 + i) + "z," + policy(rng) + "\n";
  }
  for (int i = 0; i < 5000 * scale; ++i) {
    const unsigned prefix = 16 + rng() % 13;
    std::uint32_t a = static_cast<std::uint32_t>(rng()) & (~0u << (32 - prefix));
    if ((a >> 24) == 10) a ^= 0x01000000;  // keep 10/8 free for misses
    text += "IP-CIDR," + std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
            std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255) + "/" +
            std::to_string(prefix) + "," + policy(rng) + "\n";
  }
  for (int i = 0; i < 5000 * scale; ++i) {
    char buf[64];
    const unsigned prefix = 32 + rng() % 33;
    unsigned g[4];
    for (unsigned& x : g) x = static_cast<unsigned>(rng() & 0xffffu);
    g[0] = 0x2400u | (g[0] & 0xffu);
    for (unsigned bit = prefix; bit < 64; ++bit) g[bit / 16] &= ~(0x8000u >> (bit % 16));
    std::snprintf(buf, sizeof(buf), "%x:%x:%x:%x::/%u", g[0], g[1], g[2], g[3], prefix);
    text += std::string("IP-CIDR,") + buf + "," + policy(rng) + "\n";
  }
  return text;
}

// A scratch rpath holding acl/default.conf; removed at exit.
struct RuleFolder {
  explicit RuleFolder(int scale) {
    char tmpl[] = "/tmp/zorvik-routing-bench-XXXXXX";
    if (const char* d = ::mkdtemp(tmpl)) path = d;
    fs::create_directories(path / "acl");
    std::ofstream(path / "acl" / "default.conf", std::ios::binary) << make_rules(scale);
  }
  ~RuleFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

zorvik::config::Config bench_config() {
  zorvik::config::Config c;
  c.acl = zorvik::config::Acl{};
  c.acl.main_rule_name = "default.conf";
  // Nothing in these figures resolves a name; the upstream only has to parse.
  c.dns.platform = {.secure = "127.0.0.1:9", .bare = "127.0.0.1:9"};
  c.ctl.proxy_mode = 1;
  return c;
}

Context build_context(const fs::path& rpath) {
  auto ctx = zorvik::ContextBuilder::builder(
      {zorvik::sys::DialOptions::engine_defaults(), zorvik::sys::ListenOptions::engine_defaults()},
      rpath.string(), bench_config());
  if (!ctx) {
    std::fprintf(stderr, "context build failed: %s\n", ctx.error().to_string().c_str());
    std::abort();
  }
  return std::move(*ctx);
}

const Context& shared_context() {
  static RuleFolder folder(1);
  static const Context ctx = build_context(folder.path);
  return ctx;
}

// Runs `state`'s loop inside one coroutine on this thread's own io_context.
template <class Body>
void run_loop(benchmark::State& state, Body body) {
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (auto _ : state) co_await body();
      },
      boost::asio::detached);
  io.run();
}

// A target decided by a rule sits in the cache after the first round.
void BM_CacheHit(benchmark::State& state) {
  const Context& ctx = shared_context();
  const Address target = Address::domain("a.svc17.example17.com", 443);
  run_loop(state, [&]() -> boost::asio::awaitable<void> {
    benchmark::DoNotOptimize(co_await ctx.check_branch(target));
  });
}
BENCHMARK(BM_CacheHit);

// Targets no rule decides: never cached, so every round goes through every
// matcher (CIDR or DOMAIN, suffix, keywords) and the mode's fallback.
void BM_MissThroughAllMatchers(benchmark::State& state) {
  const Context& ctx = shared_context();
  const Address target = state.range(0) == 0
                             ? Address::domain("www.nothing-listed.example.org", 443)
                             : Address(SocketAddr::v4({10, 20, 30, 40}, 443));
  run_loop(state, [&]() -> boost::asio::awaitable<void> {
    benchmark::DoNotOptimize(co_await ctx.check_branch(target));
  });
}
BENCHMARK(BM_MissThroughAllMatchers)->Arg(0)->Arg(1);

// Four threads deciding at once on one context: the cache lock is shared.
// Half the targets are cache hits, half misses without a rule.
void BM_DecisionsFourThreads(benchmark::State& state) {
  const Context& ctx = shared_context();
  const Address targets[] = {
      Address::domain("a.svc17.example17.com", 443),
      Address::domain("www.nothing-listed.example.org", 443),
      Address::domain("host5.example.net", 443),
      Address(SocketAddr::v4(
          {10, 20, 30, static_cast<std::uint8_t>(40 + state.thread_index())}, 443)),
  };
  std::size_t i = 0;
  run_loop(state, [&]() -> boost::asio::awaitable<void> {
    benchmark::DoNotOptimize(co_await ctx.check_branch(targets[i++ & 3]));
  });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecisionsFourThreads)->Threads(4)->UseRealTime();

// The set-up's cost with a 100k-line main rule file (scale 5 gives 111k
// rules), and with an empty one (the resolvers, fake DNS and the rest).
void BM_Build(benchmark::State& state) {
  RuleFolder folder(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Context ctx = build_context(folder.path);
    benchmark::DoNotOptimize(ctx.acl().domain().names().size());
  }
}
BENCHMARK(BM_Build)->Arg(0)->Arg(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
