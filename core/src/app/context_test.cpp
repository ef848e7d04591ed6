// Building the routing context: which rule files are read and in what order,
// names that would leave the rule folder, the GeoIP database, the resolvers
// (and the TLS settings of the secure ones) and the sharing between copies.
#include "app/context.hpp"
#include "app/routing_test_support.hpp"
#include "relay/tls/tls_test_support.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace zorvik::routing_test {
namespace {

using ContextBuild = RoutingFixture;

TEST_F(ContextBuild, MainRuleFileThatCannotBeOpenedFailsTheBuild) {
  // Every one of these names must fail as "cannot be opened", even where a
  // file of that name exists outside the rule folder or in a subfolder.
  write(rpath() / "outside.conf", "[Rule]\nDOMAIN,x.test,DIRECT\n");
  write(acl_dir() / "sub" / "main.conf", "[Rule]\nDOMAIN,x.test,DIRECT\n");
  write(acl_dir() / "a\\b", "[Rule]\nDOMAIN,x.test,DIRECT\n");
  const std::string outside = (rpath() / "outside.conf").string();
  for (const std::string name :
       {"missing.conf", "../outside.conf", outside.c_str(), "/etc/passwd", "", ".", "..",
        "sub/main.conf", "a\\b", "./default.conf"}) {
    SCOPED_TRACE(name);
    write_rule("default.conf", "[Rule]\n");
    auto c = base_config();
    c.acl.main_rule_name = name;
    auto ctx = build(c);
    ASSERT_FALSE(ctx);
    EXPECT_EQ(ctx.error().to_string(), "load main rule failed!");
  }
}

TEST_F(ContextBuild, OptionalFilesOutsideTheFolderAreNeverRead) {
  // Rules planted outside the rule folder (and in a subfolder) that a joined
  // path would reach. None of them may load; the build still succeeds.
  write(rpath() / "evil.conf", "[Rule]\nDOMAIN,evil.test,REJECT\n");
  write(acl_dir() / "sub" / "evil.conf", "[Rule]\nDOMAIN,evil.test,REJECT\n");
  write_rule("default.conf", "[Rule]\nFINAL,PROXY\n");
  make_geoip(rpath() / "geo.mmdb");
  const std::string absolute = (rpath() / "evil.conf").string();

  auto c = base_config();
  c.acl.manual_rule_name = "../evil.conf";
  c.acl.platform_rule_name = absolute;
  c.acl.module = std::vector<std::string>{"../../evil.conf", "../sub/evil.conf", "..", ""};
  c.acl.geoip_name = "../geo.mmdb";
  auto ctx = build(c);
  ASSERT_TRUE(ctx) << ctx.error();
  EXPECT_EQ(ctx->acl().domain().match_name("evil.test"), std::nullopt);
  EXPECT_EQ(ctx->acl().geoip(), nullptr);
}

TEST_F(ContextBuild, LoadOrderGivesNamesFirstWinsAndNetworksLastWins) {
  write_rule("manual.conf",
             "[Rule]\nDOMAIN,both.test,DIRECT\nIP-CIDR,10.0.0.0/8,DIRECT\n"
             "DOMAIN-SUFFIX,s.test,DIRECT\n");
  write_rule("platform.conf", "[Rule]\nDOMAIN,both.test,REJECT\nDOMAIN,plat.test,REJECT\n");
  write_module("m1", "[Rule]\nDOMAIN,plat.test,DIRECT\nDOMAIN,mod.test,DIRECT\n"
                     "IP-CIDR,10.0.0.0/8,REJECT\n");
  write_module("m2", "[Rule]\nDOMAIN,mod.test,REJECT\nDOMAIN,m2.test,PROXY\n");
  write_rule("default.conf",
             "[Rule]\nDOMAIN,both.test,PROXY\nIP-CIDR,10.0.0.0/8,PROXY\n"
             "DOMAIN-SUFFIX,s.test,REJECT\nDOMAIN,main.test,REJECT\n");

  auto c = base_config();
  c.acl.manual_rule_name = "manual.conf";
  c.acl.platform_rule_name = "platform.conf";
  c.acl.module = std::vector<std::string>{"m1", "missing-module", "m2"};
  auto ctx = build(c);
  ASSERT_TRUE(ctx) << ctx.error();
  const auto& rules = ctx->acl();
  struct Case {
    const char* name;
    std::optional<AclPolicy> want;
  };
  for (const Case& k : {
           Case{"both.test", AclPolicy::Direct},  // manual beats platform and main
           Case{"plat.test", AclPolicy::Reject},  // platform beats modules
           Case{"mod.test", AclPolicy::Direct},   // modules in list order
           Case{"m2.test", AclPolicy::Proxy},     // the missing module is skipped
           Case{"main.test", AclPolicy::Reject},
       }) {
    EXPECT_EQ(rules.domain().match_name(k.name), k.want) << k.name;
  }
  EXPECT_EQ(rules.domain_suffix().match_name("x.s.test"), AclPolicy::Direct);
  // The same network: the file read last (main) decides.
  EXPECT_EQ(rules.cidr().match_ip(SocketAddr(boost::asio::ip::make_address("10.1.2.3"), 1)),
            AclPolicy::Proxy);
}

TEST_F(ContextBuild, MissingOptionalFilesAreSkipped) {
  write_rule("default.conf", "[Rule]\nDOMAIN,main.test,DIRECT\n");
  auto c = base_config();
  c.acl.manual_rule_name = "no-manual.conf";
  c.acl.platform_rule_name = "no-platform.conf";
  c.acl.module = std::vector<std::string>{"no-module"};
  c.acl.geoip_name = "no-geo.mmdb";
  auto ctx = build(c);
  ASSERT_TRUE(ctx) << ctx.error();
  EXPECT_EQ(ctx->acl().domain().match_name("main.test"), AclPolicy::Direct);
  EXPECT_EQ(ctx->acl().geoip(), nullptr);
}

TEST_F(ContextBuild, GeoIpDatabaseOpensOnlyWhenUsable) {
  make_geoip();
  write_rule("empty.mmdb", "");
  write_rule("text.mmdb", "this is not a MaxMind DB, it has no metadata marker\n");
  write_rule("default.conf", "[Rule]\nGEOIP,CN,DIRECT\nIP-ASN,15169,REJECT\n");
  struct Case {
    std::optional<std::string> name;
    bool opened;
  };
  for (const Case& k : {Case{"geo.mmdb", true}, Case{"empty.mmdb", false},
                        Case{"text.mmdb", false}, Case{"missing.mmdb", false},
                        Case{std::nullopt, false}}) {
    SCOPED_TRACE(k.name.value_or("(none)"));
    auto c = base_config();
    c.acl.geoip_name = k.name;
    auto ctx = build(c);
    ASSERT_TRUE(ctx) << ctx.error();
    ASSERT_EQ(ctx->acl().geoip() != nullptr, k.opened);
    const auto cn = ctx->acl().match_rules(ip("1.0.1.5"));
    const auto google = ctx->acl().match_rules(ip("8.8.8.8"));
    if (k.opened) {
      EXPECT_EQ(cn, AclPolicy::Direct);
      EXPECT_EQ(google, AclPolicy::Reject);
    } else {
      // Without a database, GEOIP and IP-ASN rules have no effect.
      EXPECT_EQ(cn, std::nullopt);
      EXPECT_EQ(google, std::nullopt);
    }
  }
}

TEST_F(ContextBuild, ResolversFromTheUpstreamSets) {
  write_rule("default.conf", "[Rule]\n");
  auto servers = [](const std::shared_ptr<dns::Resolver>& r) {
    std::vector<std::string> out;
    if (r) {
      for (const auto& ns : r->name_servers()) out.push_back(ns.addr.to_string());
    }
    std::sort(out.begin(), out.end());
    return out;
  };

  {
    SCOPED_TRACE("setting equal to platform: one upstream in each set");
    auto c = base_config();
    c.dns.platform = {.secure = "127.0.0.1:5301", .bare = "127.0.0.1:5302"};
    c.dns.setting = c.dns.platform;
    auto ctx = build(c);
    ASSERT_TRUE(ctx) << ctx.error();
    EXPECT_EQ(servers(ctx->dns_client()->secure()), std::vector<std::string>{"127.0.0.1:5301"});
    EXPECT_EQ(servers(ctx->dns_client()->bare()), std::vector<std::string>{"127.0.0.1:5302"});
  }
  {
    SCOPED_TRACE("setting and platform differ: both in each set");
    auto c = base_config();
    c.dns.platform = {.secure = "127.0.0.1:5301", .bare = "127.0.0.1:5302"};
    c.dns.setting = config::DnsPair{.secure = "127.0.0.2:5301", .bare = "127.0.0.2:5302"};
    auto ctx = build(c);
    ASSERT_TRUE(ctx) << ctx.error();
    EXPECT_EQ(servers(ctx->dns_client()->secure()),
              (std::vector<std::string>{"127.0.0.1:5301", "127.0.0.2:5301"}));
    EXPECT_EQ(servers(ctx->dns_client()->bare()),
              (std::vector<std::string>{"127.0.0.1:5302", "127.0.0.2:5302"}));
  }
  // A bare set with nothing usable is a resolver without name servers: its
  // lookups fail, and nothing goes to a public resolver the user never named.
  for (const char* bare : {"", "not an upstream", "ALIDNS"}) {
    SCOPED_TRACE(std::string("no usable bare upstream: '") + bare + "'");
    auto c = base_config();
    c.dns.platform = {.secure = "not an upstream", .bare = bare};
    auto ctx = build(c);
    ASSERT_TRUE(ctx) << ctx.error();
    EXPECT_EQ(ctx->dns_client()->secure(), nullptr);
    ASSERT_NE(ctx->dns_client()->bare(), nullptr);
    EXPECT_EQ(servers(ctx->dns_client()->bare()), std::vector<std::string>{});
    auto r = testing::run_step(io, ctx->dns_client()->bare_resolve("v4.test"),
                               std::chrono::seconds(30));
    ASSERT_TRUE(r) << "the lookup did not finish";
    ASSERT_FALSE(*r);
    EXPECT_TRUE(r->error().to_string().starts_with("[DNS] bare resolve v4.test failed,err:"))
        << r->error();
  }
}

// DNS over TLS meets its server with the settings of the line TLS layer: the
// engine's client identity is presented and the service's root vouches for
// the server. The server is a TLS front (stunnel) before unbound that shows a
// certificate of the test CA and requires a client certificate of it.
TEST_F(ContextBuild, SecureUpstreamsUseTheEngineTlsSettings) {
  tls::testing::TestPki pki(dir);
  ASSERT_TRUE(pki.ok) << "could not make test certificates";
  LocalUnbound unbound(dir, zone_records());
  ASSERT_TRUE(unbound.ready) << testing::read_file_text(dir.file("unbound.log"));
  const std::uint16_t port = testing::free_loopback_port();
  const std::string conf = "foreground = yes\npid =\n[dot]\naccept = 127.0.0.1:" +
                           std::to_string(port) + "\nconnect = " + unbound.upstream() +
                           "\ncert = " + pki.server_cert + "\nkey = " + pki.server_key +
                           "\nCAfile = " + pki.ca_file + "\nverifyChain = yes\n";
  testing::PeerProcess stunnel({"timeout", "120", "stunnel4", dir.write("stunnel.conf", conf)},
                               dir.file("stunnel.log"));
  ASSERT_TRUE(testing::wait_tcp_port(port)) << testing::read_file_text(dir.file("stunnel.log"));
  write_rule("default.conf", "[Rule]\n");

  struct Case {
    const char* name;
    bool client_identity;
    bool service_root;
    bool answered;
  };
  const Case cases[] = {
      {"identity and service root", true, true, true},
      {"no client identity", false, true, false},
      {"the server's CA is not the service root", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The line layer's own roots never include the test CA.
    tls::testing::ScopedTrust trust(pki.rogue_pem, c.client_identity ? &pki : nullptr,
                                    c.service_root ? pki.ca_pem : std::string());
    auto config = base_config();
    // No bare server: a failed secure lookup has nothing to fall back to.
    config.dns.platform = {
        .secure = "dot://127.0.0.1:" + std::to_string(port) + "#server.test", .bare = ""};
    auto ctx = build(config);
    ASSERT_TRUE(ctx) << ctx.error();
    auto r = testing::run_step(io, ctx->dns_client()->mix_resolve("cn.test"),
                               std::chrono::seconds(60));
    ASSERT_TRUE(r) << "the lookup did not finish";
    if (!c.answered) {
      EXPECT_FALSE(*r);
      continue;
    }
    ASSERT_TRUE(*r) << r->error();
    std::vector<std::string> got;
    for (const auto& a : **r) got.push_back(a.to_string());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"1.0.1.5", "1.0.2.7"}));
  }
}

TEST_F(ContextBuild, SettingsAndFakeDnsAreCarried) {
  write_rule("default.conf", "[Rule]\n");
  auto c = base_config();
  c.ctl = config::ControlPanel{.report_log = true, .proxy_mode = -3};
  c.dns.local_dns = config::LocalDns{
      .strategy = "china_dns", .direct_dns = "223.5.5.5", .proxy_dns = std::nullopt};
  auto dial = sys::DialOptions::engine_defaults();
  dial.bind_interface = "lo";
  auto ctx = ContextBuilder::builder({dial, sys::ListenOptions::engine_defaults()},
                                     rpath().string(), c);
  ASSERT_TRUE(ctx) << ctx.error();
  EXPECT_TRUE(ctx->control().report_log());
  EXPECT_EQ(ctx->proxy_mode(), -3);
  EXPECT_EQ(ctx->dns(), c.dns);
  EXPECT_EQ(ctx->dial_options(), dial);
  EXPECT_EQ(ctx->listen_options(), sys::ListenOptions::engine_defaults());
  EXPECT_EQ(ctx->local_dns_state().strategy, "china_dns");
  EXPECT_EQ(ctx->local_dns_state().direct_dns, "223.5.5.5");
  EXPECT_EQ(ctx->local_dns_state().proxy_dns, std::nullopt);
  EXPECT_EQ(ctx->acl().white_hosts(), nullptr);  // no white_host configured

  ASSERT_NE(ctx->fake_dns(), nullptr);
  auto fake = ctx->fake_dns()->fake_ip("some.test");
  ASSERT_TRUE(fake);
  EXPECT_EQ(fake->to_string(), "198.18.0.1");  // the first host of 198.18.0.0/16
  EXPECT_TRUE(ctx->fake_dns()->is_fake(boost::asio::ip::make_address("fc00::5")));
  EXPECT_EQ(ctx->traffic().sent.load(), 0u);
  EXPECT_EQ(ctx->traffic().received.load(), 0u);
  EXPECT_TRUE(ctx->pools().empty());
}

TEST_F(ContextBuild, CopiesShareEverythingButThePools) {
  write_rule("default.conf", "[Rule]\nDOMAIN,a.test,DIRECT\n");
  auto built = build(base_config());
  ASSERT_TRUE(built) << built.error();
  const Context& setup = *built;

  // Two engine runs after one set-up.
  Context run1 = setup.with_fresh_pools();
  run1.traffic().add_sent(100);
  run1.traffic().add_received(7);
  auto slot1 = run1.pools().sarnix(42);
  run1.clear_pools();

  Context run2 = setup.with_fresh_pools();
  EXPECT_EQ(run2.traffic().sent.load(), 100u);  // carried over, not reset
  EXPECT_EQ(run2.traffic().received.load(), 7u);
  EXPECT_NE(run2.shared_pools(), run1.shared_pools());
  EXPECT_NE(run2.shared_pools(), setup.shared_pools());
  EXPECT_TRUE(run2.pools().empty());
  EXPECT_NE(run2.pools().sarnix(42), slot1);

  // A plain copy inside one run shares its pools.
  Context task = run2;
  EXPECT_EQ(task.shared_pools(), run2.shared_pools());

  EXPECT_EQ(run2.shared_acl(), setup.shared_acl());
  EXPECT_EQ(run2.dns_client(), setup.dns_client());
  EXPECT_EQ(run2.fake_dns(), setup.fake_dns());

  // The host's proxy-mode call writes into the set-up's context; runs made
  // from it see the change at their next decision.
  setup.set_proxy_mode(2);
  EXPECT_EQ(run2.proxy_mode(), 2);
  EXPECT_EQ(task.proxy_mode(), 2);
}

TEST_F(ContextBuild, ProxyModeAndCountersAcrossThreads) {
  write_rule("default.conf", "[Rule]\n");
  auto built = build(base_config());
  ASSERT_TRUE(built) << built.error();
  const Context ctx = built->with_fresh_pools();
  // Writers and readers on several threads at once; with the sanitizers
  // (and the thread sanitizer build) a plain byte or counter shows up here.
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&ctx, t] {
      for (int i = 0; i < kRounds; ++i) {
        if (t == 0) ctx.set_proxy_mode(static_cast<std::int8_t>(i % 5));
        const auto m = ctx.proxy_mode();
        ASSERT_GE(m, 0);
        ASSERT_LE(m, 4);
        ctx.traffic().add_sent(1);
        ctx.traffic().add_received(2);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ctx.traffic().sent.load(), 4u * kRounds);
  EXPECT_EQ(ctx.traffic().received.load(), 8u * kRounds);
}

}  // namespace
}  // namespace zorvik::routing_test
