// The routing decision: white hosts, the decision cache, the rule order, the
// routing modes and mode 3's GeoIP test of resolved names (against a local
// unbound serving a fixed zone).
#include "app/context.hpp"
#include "app/routing_test_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <thread>

namespace zorvik::routing_test {
namespace {

// The modes of the table, in the order of its answer strings: every mode
// with a meaning, and two bytes without one (which act as 1).
constexpr std::int8_t kModes[] = {0, 1, 2, 3, 4, -1, 9};

char letter(AclPolicy p) {
  switch (p) {
    case AclPolicy::Proxy:
      return 'P';
    case AclPolicy::Direct:
      return 'D';
    case AclPolicy::Reject:
      return 'R';
  }
  return '?';
}

class CheckBranch : public RoutingFixture {
 protected:
  void start_unbound() {
    unbound = std::make_unique<LocalUnbound>(dir, zone_records());
    ASSERT_TRUE(unbound->ready) << testing::read_file_text(dir.file("unbound.log"));
  }

  // Main rules over the test GeoIP database, the local unbound as the plain
  // resolver, one white host.
  Result<Context> full_context(const std::string& rules) {
    make_geoip();
    write_rule("default.conf", rules);
    auto c = base_config();
    c.acl.geoip_name = "geo.mmdb";
    c.acl.white_host = std::vector<std::string>{"https://API.example.com", "not a url"};
    if (unbound) c.dns.platform.bare = unbound->upstream();
    auto ctx = build(c);
    if (ctx) {
      EXPECT_NE(ctx->acl().geoip(), nullptr);
    }
    return ctx;
  }

  std::unique_ptr<LocalUnbound> unbound;
};

const char* const kRules =
    "[Rule]\n"
    "DOMAIN,api.example.com,REJECT\n"
    "DOMAIN,direct.test,DIRECT\n"
    "DOMAIN,reject.test,REJECT\n"
    "DOMAIN,proxy.test,PROXY\n"
    "IP-CIDR,1.0.1.64/26,REJECT\n"
    "GEOIP,CN,DIRECT\n"
    "GEOIP,JP,PROXY\n"
    "IP-ASN,15169,REJECT\n";

TEST_F(CheckBranch, ModesTimesTargetKinds) {
  start_unbound();
  auto built = full_context(kRules);
  ASSERT_TRUE(built) << built.error();
  const Context& ctx = *built;
  struct Row {
    const char* what;
    Address target;
    const char* want;  // one letter per mode of kModes
    bool cached;       // a rule decided, so the cache keeps it
  };
  const Row rows[] = {
      {"white host with its exact port", dom("api.example.com", 443), "DDDDDDD", false},
      {"white host name on another port: its rule", dom("api.example.com", 80), "RRRRRRR",
       true},
      {"DOMAIN rule Direct", dom("direct.test"), "PDDDDDD", true},
      {"DOMAIN rule Reject", dom("reject.test"), "RRRRRRR", true},
      {"DOMAIN rule Proxy", dom("proxy.test"), "PPPPPPP", true},
      {"GEOIP country rule", ip("1.0.1.5"), "PDDDDDD", true},
      {"GEOIP country rule, IPv6", ip("2001:db8:1::9"), "PDDDDDD", true},
      {"IP-ASN rule (country without a rule)", ip("8.8.8.8", 53), "RRRRRRR", true},
      {"CIDR rule beats GEOIP", ip("1.0.1.77"), "RRRRRRR", true},
      {"no rule: address", ip("10.9.9.9", 80), "PPDPDPP", false},
      {"no rule: IPv6 address outside cn", ip("2001:db8:2::1"), "PPDPDPP", false},
      {"no rule: name resolving into cn", dom("cn.test"), "PPDDDPP", false},
      {"no rule: name resolving in and out of cn", dom("mixed.test"), "PPDPDPP", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each target twice per mode: the first decision fills the cache for
    // rule decisions, the second must give the same answer from it.
    for (int pass = 0; pass < 2; ++pass) {
      std::string got;
      for (std::int8_t mode : kModes) {
        ctx.set_proxy_mode(mode);
        got += letter(decide(ctx, row.target));
      }
      EXPECT_EQ(got, row.want) << "pass " << pass;
    }
    const bool in_cache = ctx.decision_cache().contains(row.target);
    EXPECT_EQ(in_cache, row.cached);
  }
}

TEST_F(CheckBranch, ModeThreeLooksNamesUp) {
  start_unbound();
  // A country rule must be loaded for the country test to be made at all;
  // this one matches nothing the zone resolves to.
  auto built = full_context("[Rule]\nGEOIP,JP,REJECT\n");
  ASSERT_TRUE(built) << built.error();
  const Context& ctx = *built;
  ctx.set_proxy_mode(3);
  struct Case {
    const char* name;
    AclPolicy want;
  };
  for (const Case& k : {
           Case{"cn.test", AclPolicy::Direct},        // two addresses, both cn
           Case{"cn6.test", AclPolicy::Direct},       // IPv4 and IPv6, both cn
           Case{"mixed.test", AclPolicy::Proxy},      // one cn, one us
           Case{"mixed6.test", AclPolicy::Proxy},     // one cn, one de (IPv6)
           Case{"unknown.test", AclPolicy::Proxy},    // not in the database
           Case{"empty.test", AclPolicy::Proxy},      // the lookup finds no address
           Case{"absent.test", AclPolicy::Proxy},     // no such name
           Case{"outside.example", AclPolicy::Proxy}, // the server refuses: lookup fails
       }) {
    EXPECT_EQ(show(decide(ctx, dom(k.name))), show(k.want)) << k.name;
  }
  // An address target is never looked up.
  EXPECT_EQ(decide(ctx, ip("1.0.1.5")), AclPolicy::Proxy);
  // Fallback decisions are never cached.
  EXPECT_TRUE((ctx.decision_cache().size() == 0)) << ::testing::PrintToString(cached(ctx));
}

TEST_F(CheckBranch, ModeThreeWithoutUsableGeoIpIsProxy) {
  start_unbound();
  write_rule("default.conf", "[Rule]\nGEOIP,JP,REJECT\n");
  write_rule("empty.mmdb", "");
  make_geoip(rpath() / "geo.mmdb");  // reachable only through a refused name
  using Name = std::optional<std::string>;
  for (const Name& geo : {Name("empty.mmdb"), Name(), Name("../geo.mmdb")}) {
    SCOPED_TRACE(geo.value_or("(none)"));
    auto c = base_config();
    c.acl.geoip_name = geo;
    c.dns.platform.bare = unbound->upstream();
    c.ctl.proxy_mode = 3;
    auto ctx = build(c);
    ASSERT_TRUE(ctx) << ctx.error();
    EXPECT_EQ(decide(*ctx, dom("cn.test")), AclPolicy::Proxy);
  }
  // The database open but no country rule loaded: no address counts as cn.
  write_rule("default.conf", "[Rule]\nIP-ASN,15169,REJECT\n");
  make_geoip();
  auto c = base_config();
  c.acl.geoip_name = "geo.mmdb";
  c.dns.platform.bare = unbound->upstream();
  c.ctl.proxy_mode = 3;
  auto ctx = build(c);
  ASSERT_TRUE(ctx) << ctx.error();
  ASSERT_NE(ctx->acl().geoip(), nullptr);
  EXPECT_EQ(decide(*ctx, dom("cn.test")), AclPolicy::Proxy);
}

TEST_F(CheckBranch, ModeThreeLookupDoesNotHoldTheCacheLock) {
  // A name server that takes queries and never answers: a mode-3 lookup
  // stays in flight while other decisions, which need the cache lock, must
  // still complete.
  const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len), 0);

  make_geoip();
  write_rule("default.conf", "[Rule]\nGEOIP,CN,DIRECT\nDOMAIN-SUFFIX,ruled.test,REJECT\n");
  auto c = base_config();
  c.acl.geoip_name = "geo.mmdb";
  c.dns.platform.bare = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  c.ctl.proxy_mode = 3;
  auto built = build(c);
  ASSERT_TRUE(built) << built.error();
  const Context& ctx = *built;
  // Declared after the context: pending work is destroyed before it.
  boost::asio::io_context local;

  bool slow_done = false;
  boost::asio::co_spawn(
      local,
      [&]() -> boost::asio::awaitable<void> {
        co_await ctx.check_branch(dom("slow.example"));
        slow_done = true;
      },
      boost::asio::detached);
  // Wait (bounded) until the lookup's query reaches the silent server.
  bool asked = false;
  std::array<char, 512> buf;
  for (int i = 0; i < 200 && !asked; ++i) {
    local.restart();
    local.run_for(std::chrono::milliseconds(10));
    asked = ::recv(silent, buf.data(), buf.size(), MSG_DONTWAIT) > 0;
  }
  ASSERT_TRUE(asked);
  for (int i = 0; i < 3; ++i) {
    auto other = testing::run_step(local, ctx.check_branch(dom("x.ruled.test")),
                                   std::chrono::seconds(5));
    ASSERT_TRUE(other);
    EXPECT_EQ(*other, AclPolicy::Reject);
  }
  EXPECT_FALSE(slow_done);
  ::close(silent);
}

TEST_F(CheckBranch, RuleOrderOddities) {
  // Stated behaviour that looks surprising, kept on purpose:
  // - CIDR rules are ordered by written address, then prefix, and the first
  //   containing network wins: 10.0.0.0/8 Direct beats the narrower
  //   10.1.0.0/16 Reject;
  // - DOMAIN and DOMAIN-SUFFIX rules are case-sensitive;
  // - a suffix rule beats a keyword rule, and among keywords the one that
  //   sorts first wins, not the longest or the first written.
  write_rule("default.conf",
             "[Rule]\n"
             "IP-CIDR,10.1.0.0/16,REJECT\n"
             "IP-CIDR,10.0.0.0/8,DIRECT\n"
             "IP-CIDR,2001:db8:5::/48,REJECT\n"
             "IP-CIDR,2001:db8::/32,DIRECT\n"
             "DOMAIN,Example.com,REJECT\n"
             "DOMAIN-SUFFIX,Shop.test,REJECT\n"
             "DOMAIN-SUFFIX,kw.test,DIRECT\n"
             "DOMAIN-KEYWORD,zeta,REJECT\n"
             "DOMAIN-KEYWORD,beta,DIRECT\n"
             "DOMAIN-KEYWORD,kw,REJECT\n");
  auto c = base_config();
  c.ctl.proxy_mode = 2;  // fallback Direct, so a Reject can only come from a rule
  auto built = build(c);
  ASSERT_TRUE(built) << built.error();
  const Context& ctx = *built;
  struct Case {
    Address target;
    AclPolicy want;
  };
  const Case cases[] = {
      {ip("10.1.2.3"), AclPolicy::Direct},
      {ip("10.2.0.1"), AclPolicy::Direct},
      {ip("2001:db8:5::1"), AclPolicy::Direct},
      {dom("Example.com"), AclPolicy::Reject},
      {dom("example.com"), AclPolicy::Direct},  // no rule: mode 2's fallback
      {dom("a.Shop.test"), AclPolicy::Reject},
      {dom("a.shop.test"), AclPolicy::Direct},
      {dom("zeta-beta.test"), AclPolicy::Direct},  // "beta" sorts before "zeta"
      {dom("a.kw.test"), AclPolicy::Direct},       // the suffix rule, not keyword "kw"
      {dom("kwx.test"), AclPolicy::Reject},        // keyword "kw"
  };
  for (const Case& k : cases) EXPECT_EQ(show(decide(ctx, k.target)), show(k.want)) << k.target;
}

TEST_F(CheckBranch, CacheKeepsThirtyTwoRuleDecisionsLeastRecentlyUsedFirstOut) {
  write_rule("default.conf", "[Rule]\nDOMAIN-SUFFIX,cached.test,DIRECT\n");
  auto built = build(base_config());
  ASSERT_TRUE(built) << built.error();
  const Context& ctx = *built;
  auto host = [](int i) { return dom(("h" + std::to_string(i) + ".cached.test").c_str()); };

  for (int i = 0; i < 32; ++i) EXPECT_EQ(decide(ctx, host(i)), AclPolicy::Direct);
  EXPECT_EQ(ctx.decision_cache().size(), 32u);
  // A hit makes h0 the most recently used, so h1 is now the oldest.
  EXPECT_EQ(decide(ctx, host(0)), AclPolicy::Direct);
  // Fallback decisions do not count and do not evict anything.
  EXPECT_EQ(decide(ctx, dom("no-rule.test")), AclPolicy::Proxy);
  EXPECT_EQ(decide(ctx, ip("10.0.0.1")), AclPolicy::Proxy);
  EXPECT_EQ(ctx.decision_cache().size(), 32u);
  EXPECT_TRUE(ctx.decision_cache().contains(host(1)));

  // The 33rd distinct rule decision drops h1.
  EXPECT_EQ(decide(ctx, host(32)), AclPolicy::Direct);
  const auto& entries = ctx.decision_cache();
  EXPECT_EQ(entries.size(), 32u);
  EXPECT_FALSE(entries.contains(host(1)));
  EXPECT_TRUE(entries.contains(host(0)));
  EXPECT_TRUE(entries.contains(host(2)));
  EXPECT_TRUE(entries.contains(host(32)));
  // The cache is keyed by the whole target: another port is another entry.
  EXPECT_FALSE(entries.contains(dom("h5.cached.test", 80)));
}

TEST_F(CheckBranch, CacheHoldsRuleDecisionsBeforeTheModeAndOutlivesRuns) {
  write_rule("default.conf", "[Rule]\nDOMAIN,direct.test,DIRECT\n");
  auto built = build(base_config());
  ASSERT_TRUE(built) << built.error();
  const Context setup = std::move(*built);

  const Context run1 = setup.with_fresh_pools();
  EXPECT_EQ(decide(run1, dom("direct.test")), AclPolicy::Direct);
  EXPECT_EQ(cached(setup), std::vector<std::string>{"direct.test:443=Direct"});

  // The mode changes between decisions: the cached rule decision is what the
  // new mode applies to.
  setup.set_proxy_mode(0);
  const Context run2 = setup.with_fresh_pools();
  EXPECT_EQ(decide(run2, dom("direct.test")), AclPolicy::Proxy);
  setup.set_proxy_mode(4);
  EXPECT_EQ(decide(run2, dom("direct.test")), AclPolicy::Direct);
  EXPECT_EQ(cached(run2), std::vector<std::string>{"direct.test:443=Direct"});
}

TEST_F(CheckBranch, ConcurrentDecisionsOnSeveralThreads) {
  // The engine's shape: one io_context, several threads, many decisions at
  // once on one cache. Every answer must match the rules, and the cache must
  // stay within its capacity.
  write_rule("default.conf",
             "[Rule]\nDOMAIN-SUFFIX,d.test,DIRECT\nDOMAIN-SUFFIX,r.test,REJECT\n"
             "IP-CIDR,192.0.2.0/24,DIRECT\n");
  auto built = build(base_config());
  ASSERT_TRUE(built) << built.error();
  const Context ctx = std::move(*built);

  boost::asio::io_context pool_io;
  std::atomic<int> wrong{0};
  std::atomic<int> done{0};
  constexpr int kTasks = 16;
  constexpr int kEach = 400;
  for (int t = 0; t < kTasks; ++t) {
    boost::asio::co_spawn(
        pool_io,
        [&, t]() -> boost::asio::awaitable<void> {
          for (int i = 0; i < kEach; ++i) {
            const int n = (t * 7 + i) % 50;
            Address target = dom(("x" + std::to_string(n) + ".d.test").c_str());
            AclPolicy want = AclPolicy::Direct;
            if (i % 3 == 1) {
              target = dom(("x" + std::to_string(n) + ".r.test").c_str());
              want = AclPolicy::Reject;
            } else if (i % 3 == 2) {
              target = ip(("192.0.2." + std::to_string(n)).c_str());
            }
            if (co_await ctx.check_branch(target) != want) ++wrong;
          }
          ++done;
        },
        boost::asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { pool_io.run_for(std::chrono::seconds(60)); });
  for (auto& th : threads) th.join();
  EXPECT_EQ(done.load(), kTasks);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(ctx.decision_cache().size(), DecisionCache::kCapacity);
}

}  // namespace
}  // namespace zorvik::routing_test
