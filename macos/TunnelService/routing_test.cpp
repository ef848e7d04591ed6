#include "macos/TunnelService/netns_test_support.hpp"
#include "macos/TunnelService/routing.hpp"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace zorvik::tunnel {
namespace {

RouteSettings test_route() { return {"zvtest0", "10.10.0.1/24", 7355, 0x7a56, 7355, 1500}; }

class Recording final : public CommandRunner {
 public:
  QStringList calls;
  QString fail_on;  // a call containing this text fails (exit 2)
  QString disable_ipv6 = "0";  // what sysctl says of the device
  CommandResult run(const QStringList& argv) override {
    calls << argv.join(' ');
    if (argv.front() == "sysctl") return {0, disable_ipv6};
    if (!fail_on.isEmpty() && argv.join(' ').contains(fail_on)) return {2, "refused"};
    // Deleting a rule that is not there: what `ip` answers.
    if (argv.join(' ').contains("rule del")) return {2, "No such file or directory"};
    return {0, {}};
  }
};

TEST(TunnelRouting, AppliesTheTableAndRulesThenRemovesExactlyThose) {
  QTemporaryDir dir;
  Recording rec;
  TunnelRouting routing(test_route(), rec, dir.filePath("journal"));
  ASSERT_EQ(routing.apply(), std::nullopt);
  EXPECT_TRUE(routing.has_journal());
  EXPECT_EQ(rec.calls, (QStringList{
                           "ip addr replace 10.10.0.1/24 dev zvtest0",
                           "ip link set dev zvtest0 mtu 1500 up",
                           "ip route replace default dev zvtest0 table 7355",
                           "ip rule add priority 7355 lookup main suppress_prefixlength 0",
                           "ip rule add priority 7356 not fwmark 0x7a56 lookup 7355",
                       }));
  rec.calls.clear();
  ASSERT_EQ(routing.restore(), std::nullopt);
  EXPECT_FALSE(routing.has_journal());
  EXPECT_EQ(rec.calls, (QStringList{"ip rule del priority 7356", "ip rule del priority 7355",
                                    "ip addr del 10.10.0.1/24 dev zvtest0",
                                    "ip route flush table 7355", "ip route show table 7355"}));
  // Without a journal there is nothing to put back.
  rec.calls.clear();
  EXPECT_EQ(routing.restore(), std::nullopt);
  EXPECT_TRUE(rec.calls.isEmpty());
}

TEST(TunnelRouting, AFailedStepUndoesWhatWasAddedAndAJournalOfAnotherBuildIsHonoured) {
  QTemporaryDir dir;
  Recording rec;
  rec.fail_on = "not fwmark";
  TunnelRouting routing(test_route(), rec, dir.filePath("journal"));
  const auto err = routing.apply();
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->contains("refused")) << err->toStdString();
  EXPECT_TRUE(rec.calls.contains("ip rule del priority 7355"));
  EXPECT_TRUE(rec.calls.contains("ip route flush table 7355"));
  EXPECT_FALSE(routing.has_journal());

  // A journal written with other values is what gets removed.
  rec.fail_on.clear();
  RouteSettings other = test_route();
  other.table = 900;
  other.priority = 900;
  TunnelRouting earlier(other, rec, dir.filePath("journal"));
  ASSERT_EQ(earlier.apply(), std::nullopt);
  rec.calls.clear();
  ASSERT_EQ(routing.restore(), std::nullopt);
  EXPECT_TRUE(rec.calls.contains("ip rule del priority 901"));
  EXPECT_TRUE(rec.calls.contains("ip route flush table 900"));
}

// With IPv6 on the device its traffic goes in too, by the same rules; with
// IPv6 switched off only IPv4 is routed, and the journal says so.
TEST(TunnelRouting, IPv6IsRoutedAlikeWhereTheDeviceHasIt) {
  RouteSettings route = test_route();
  route.address6 = "fd00:7a56::1/64";
  struct Case {
    QString disable_ipv6;
    bool routed;
  };
  for (const Case& c : {Case{"0", true}, Case{"1", false}, Case{"", false}}) {
    SCOPED_TRACE(c.disable_ipv6.toStdString());
    QTemporaryDir dir;
    Recording rec;
    rec.disable_ipv6 = c.disable_ipv6;
    TunnelRouting routing(route, rec, dir.filePath("journal"));
    ASSERT_EQ(routing.apply(), std::nullopt);
    const QStringList six{
        "ip -6 addr replace fd00:7a56::1/64 dev zvtest0 nodad",
        "ip -6 route replace default dev zvtest0 table 7355",
        "ip -6 rule add priority 7355 lookup main suppress_prefixlength 0",
        "ip -6 rule add priority 7356 not fwmark 0x7a56 lookup 7355",
    };
    for (const auto& call : six) EXPECT_EQ(rec.calls.contains(call), c.routed) << call.toStdString();
    rec.calls.clear();
    // A later process restores from the journal, whatever its own settings.
    TunnelRouting next(test_route(), rec, dir.filePath("journal"));
    ASSERT_EQ(next.restore(), std::nullopt);
    EXPECT_EQ(rec.calls.contains("ip -6 rule del priority 7356"), c.routed);
    EXPECT_EQ(rec.calls.contains("ip -6 route flush table 7355"), c.routed);
    EXPECT_TRUE(rec.calls.contains("ip rule del priority 7356"));
  }
}

// The real thing in a namespace: the machine's traffic goes to the tun, the
// engine's marked traffic and the local networks do not, and afterwards
// every table and rule is as it was.
TEST(TunnelRouting, InANamespaceRoutesIntoTheDeviceAndRestoresEveryRoute) {
  testing::Netns ns("route");
  ASSERT_TRUE(ns.ok());
  // No IPv6 link-local addresses arriving late into the snapshots.
  ns.must({"sysctl", "-qw", "net.ipv6.conf.default.disable_ipv6=1"});
  ns.must({"ip", "link", "add", "uplink", "type", "veth", "peer", "name", "uplink-far"});
  ns.must({"ip", "addr", "add", "192.0.2.2/24", "dev", "uplink"});
  ns.must({"ip", "link", "set", "uplink", "up"});
  ns.must({"ip", "link", "set", "uplink-far", "up"});
  ns.must({"ip", "route", "add", "default", "via", "192.0.2.1"});
  // A persistent tun device stands in for the service's own.
  ns.must({"ip", "tuntap", "add", "dev", "zvtest0", "mode", "tun"});
  ASSERT_TRUE(ns.failures().isEmpty()) << ns.failures().join('\n').toStdString();
  const QString before = ns.routing_snapshot();

  QTemporaryDir dir;
  TunnelRouting routing(test_route(), ns, dir.filePath("journal"));
  ASSERT_EQ(routing.apply(), std::nullopt);
  EXPECT_TRUE(ns.must({"ip", "route", "get", "203.0.113.9"}).contains("dev zvtest0"));
  EXPECT_TRUE(ns.must({"ip", "route", "get", "10.10.0.2"}).contains("dev zvtest0"));
  EXPECT_TRUE(ns.must({"ip", "route", "get", "203.0.113.9", "mark", "0x7a56"}).contains("dev uplink"));
  EXPECT_TRUE(ns.must({"ip", "route", "get", "192.0.2.77"}).contains("dev uplink"));
  EXPECT_NE(ns.routing_snapshot(), before);

  // A second process (after a crash) finds the journal and cleans up.
  TunnelRouting next_run(test_route(), ns, dir.filePath("journal"));
  ASSERT_EQ(next_run.restore(), std::nullopt);
  EXPECT_EQ(ns.routing_snapshot().toStdString(), before.toStdString());
  EXPECT_TRUE(ns.must({"ip", "route", "get", "203.0.113.9"}).contains("dev uplink"));
  EXPECT_TRUE(ns.failures().isEmpty()) << ns.failures().join('\n').toStdString();
}

TEST(TunnelRouting, InANamespaceRoutesIPv6IntoTheDeviceAndRestoresIt) {
  testing::Netns ns("route6");
  ASSERT_TRUE(ns.ok());
  // IPv6 on, but no link-local addresses that could arrive late.
  ns.must({"sysctl", "-qw", "net.ipv6.conf.default.addr_gen_mode=1"});
  ns.must({"ip", "link", "add", "uplink", "type", "veth", "peer", "name", "uplink-far"});
  ns.must({"ip", "-6", "addr", "add", "2001:db8:1::2/64", "dev", "uplink", "nodad"});
  ns.must({"ip", "link", "set", "uplink", "up"});
  ns.must({"ip", "link", "set", "uplink-far", "up"});
  ns.must({"ip", "-6", "route", "add", "default", "via", "2001:db8:1::1"});
  ns.must({"ip", "tuntap", "add", "dev", "zvtest0", "mode", "tun"});
  ASSERT_TRUE(ns.failures().isEmpty()) << ns.failures().join('\n').toStdString();
  // The kernel's multicast route of the stand-in device, which stays (the
  // service's own device goes with the service), is no leftover of ours.
  auto snapshot = [&ns] {
    QStringList lines = ns.routing_snapshot().split('\n');
    lines.removeIf([](const QString& l) { return l.startsWith("multicast ff00::/8 dev zvtest0 "); });
    return lines.join('\n');
  };
  const QString before = snapshot();

  RouteSettings route = test_route();
  route.address6 = "fd00:7a56::1/64";
  QTemporaryDir dir;
  TunnelRouting routing(route, ns, dir.filePath("journal"));
  ASSERT_EQ(routing.apply(), std::nullopt);
  EXPECT_TRUE(ns.must({"ip", "route", "get", "2001:db8:9::9"}).contains("dev zvtest0"));
  EXPECT_TRUE(ns.must({"ip", "route", "get", "2001:db8:9::9", "mark", "0x7a56"}).contains("dev uplink"));
  EXPECT_TRUE(ns.must({"ip", "route", "get", "2001:db8:1::77"}).contains("dev uplink"));

  TunnelRouting next_run(test_route(), ns, dir.filePath("journal"));
  ASSERT_EQ(next_run.restore(), std::nullopt);
  EXPECT_EQ(snapshot().toStdString(), before.toStdString());
  EXPECT_TRUE(ns.must({"ip", "route", "get", "2001:db8:9::9"}).contains("dev uplink"));
  EXPECT_TRUE(ns.failures().isEmpty()) << ns.failures().join('\n').toStdString();
}

}  // namespace
}  // namespace zorvik::tunnel
