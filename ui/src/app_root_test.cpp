/*
 * Exercises AppRoot with its router, line list and user model against a fake host. Fixture fills a
 * small catalogue and wires a fake event channel, so a test can send engine events as text and
 * watch them arrive in the models. Calls to the host finish later than the method that starts
 * them, so the connect, disconnect and ping tests wait with waitUntil before they look at the
 * bridge's records. The remaining tests cover the route table, navigation, locale choice and
 * traffic rounding.
 */
#include "ui/src/app_root.hpp"

#include "ui/src/test_support.hpp"

#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <set>

namespace zorvik::app {
namespace {

using testing::FakeEventChannel;
using testing::TestContext;

struct Fixture : TestContext {
  Fixture() : user(ctx), lines(ctx), root(ctx, user, lines, &events, "en") {
    NodeCatalog catalog;
    for (const auto& [id, type] : std::vector<std::pair<int, QString>>{{12, "A"}, {13, "B"}, {14, "A"}}) {
      NodeInfo n;
      n.id = id;
      n.node_name = QStringLiteral("Line %1").arg(id);
      n.nodetype = type;
      n.settings = "{}";
      catalog.share_node.push_back(n);
    }
    SpecialLine s;
    s.id = 8;
    s.package_name = "Pkg";
    catalog.special_node.push_back(s);
    catalog.quick_node = 13;
    lines.setCatalog(catalog);
  }
  // Brings the controller to Connected: the line is selected first, then events are resumed so
  // that the "Started|" item is heard.
  void connect_with(const SelectedLine& line) {
    root.connection().setSelectedLine(line);
    root.connection().resumeEvents();
    events.send(QStringLiteral("Started|"));
  }

  FakeEventChannel events;
  UserModel user;
  LineListModel lines;
  AppRoot root;
  // Declared last, so it is destroyed first, while root, the models and the event channel still
  // exist.
  testing::ReplyDrain drain{bridge};
};

TEST(AppRootTest, TwentySixRoutesEachWithAPage) {
  EXPECT_EQ(appRoutes().size(), 26u);
  std::set<QString> paths;
  for (const auto& r : appRoutes()) {
    paths.insert(r.path);
    // These two need a query and resolve to ErrorPage without one; QueryRoutes covers them.
    if (r.path == "/zorvik" || r.path == "/work_order_desc") continue;
    EXPECT_EQ(resolvePage(Location::parse(r.path)).page, r.page) << r.path.toStdString();
  }
  // A set drops duplicates, so 26 entries here prove that no path is listed twice.
  EXPECT_EQ(paths.size(), 26u);
  EXPECT_EQ(resolvePage(Location::parse("/nowhere")).page, "ErrorPage");
}

// A route that needs a query must refuse a missing or unknown type and a missing param, rather
// than open a page with nothing to show.
TEST(AppRootTest, QueryRoutes) {
  struct Case {
    const char* location;
    const char* page;
  };
  const Case cases[] = {
      {"/zorvik?type=empty", "ConnectionPage"},
      {"/zorvik?type=share&auto=true&param=e30%3D", "ConnectionPage"},
      {"/zorvik?type=special&param=e30%3D", "ConnectionPage"},
      {"/zorvik?type=xyz", "ErrorPage"},
      {"/zorvik", "ErrorPage"},
      {"/work_order_desc?param=e30%3D", "TicketDetailPage"},
      {"/work_order_desc", "ErrorPage"},
      {"/common_issue_page?topic=a&tag=b", "CommonIssuePage"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolvePage(Location::parse(c.location)).page, c.page) << c.location;
  }
}

// push adds to the stack, go replaces all of it and replace swaps the top entry. Popping the last
// entry leaves it in place, so there is always a current path.
TEST(AppRootTest, StackNavigation) {
  Fixture f;
  Router& r = f.root.router();
  EXPECT_EQ(r.path(), "/splash");
  r.push("/login");
  r.push("/regist");
  EXPECT_EQ(r.stack().size(), 3);
  r.pop();
  EXPECT_EQ(r.path(), "/login");
  r.go("/market");
  EXPECT_EQ(r.stack(), QStringList{"/market"});
  r.pop();
  EXPECT_EQ(r.path(), "/market");
  r.replace("/coupon_page");
  EXPECT_EQ(r.stack(), QStringList{"/coupon_page"});
}

// Base64 can contain characters with a meaning of their own in a query, so locationWith and parse
// must escape and restore them exactly, or the param would no longer decode.
TEST(AppRootTest, QueryValuesComeBackAsTheyWent) {
  const QString param = base64OfUtf8(QByteArray("{\"n\":\"\xe4\xb8\x9c?>\"}"));  // "+", "/" and "=" likely
  const QString loc = Router::locationWith("/zorvik", {{"type", "share"}, {"param", param}});
  const Location l = Location::parse(loc);
  EXPECT_EQ(l.path, "/zorvik");
  EXPECT_EQ(l.query["param"].toString(), param);
  EXPECT_EQ(l.query["type"].toString(), "share");
}

// Four situations: no connection, a connected shared line, a connected special line, and a
// connected line that the catalogue does not hold.
TEST(AppRootTest, HomeRedirect) {
  {
    Fixture f;
    f.root.router().go("/home");
    EXPECT_EQ(f.root.router().path(), "/desktop_home");
  }
  {
    Fixture f;
    f.connect_with(SelectedLine::fromNodeInfo(*f.lines.sharedLineByTag("s_14")));
    f.root.router().go("/home");
    const Router& r = f.root.router();
    EXPECT_EQ(r.path(), "/zorvik");
    EXPECT_EQ(r.query()["type"].toString(), "share");
    EXPECT_EQ(r.query()["auto"].toString(), "false");
    const auto doc = decodeParam(r.query()["param"].toString());
    ASSERT_TRUE(doc);
    // The redirect's param must decode to an equal line, since the connection page has only the
    // query to work from.
    EXPECT_EQ(NodeInfo::fromJson(*doc), *f.lines.sharedLineByTag("s_14"));
    EXPECT_EQ(r.page(), "ConnectionPage");
  }
  {
    Fixture f;
    f.connect_with(SelectedLine::fromSpecialLine(f.lines.specialLines()[0]));
    f.root.router().go("/home");
    EXPECT_EQ(f.root.router().query()["type"].toString(), "special");
    EXPECT_EQ(SpecialLine::fromJson(*decodeParam(f.root.router().query()["param"].toString())),
              f.lines.specialLines()[0]);
  }
  {
    Fixture f;
    SelectedLine gone;
    // The catalogue's only special line is 8, so this tag has the right prefix but finds nothing.
    gone.tag = "p_7";
    f.connect_with(gone);
    f.root.router().go("/home");
    EXPECT_EQ(f.root.router().path(), "/desktop_home");
  }
}

// The redirect answers every location, even its own target, so without a limit the router would
// never settle. It must give up on ErrorPage within redirect_limit + 1 calls.
TEST(AppRootTest, RedirectLoopIsBounded) {
  Router r;
  int hops = 0;
  r.setRedirect([&](const Location&) -> std::optional<QString> {
    ++hops;
    return QStringLiteral("/a");
  });
  r.go("/b");
  EXPECT_EQ(r.page(), "ErrorPage");
  EXPECT_LE(hops, Router::redirect_limit + 1);
}

TEST(AppRootTest, LineModelGroupsAndLookups) {
  Fixture f;
  EXPECT_EQ(f.lines.groupNames(), (QStringList{"A", "B"}));
  EXPECT_EQ(f.lines.groups()[0].second.size(), 2u);
  EXPECT_EQ(f.lines.sharedLineCount(), 3);
  ASSERT_NE(f.lines.quickLine(), nullptr);
  EXPECT_EQ(f.lines.quickLine()->id, 13);
  EXPECT_EQ(f.lines.firstDedicatedLine()->id, 8);
  // Latencies survive a new catalogue.
  f.root.connection().resumeEvents();
  // An event text can hold several items, each ended by "|".
  f.events.send(QStringLiteral("Ping tag:s_12,delay:40|"));
  EXPECT_EQ(f.lines.latencyOf("s_12"), 40);
  // The empty catalogue removes the lines and resets the quick node to -1, but the latency of
  // "s_12" stays because it is kept by tag.
  f.lines.setCatalog(NodeCatalog{});
  EXPECT_EQ(f.lines.latencyOf("s_12"), 40);
  EXPECT_EQ(f.lines.quickNode(), -1);
  EXPECT_EQ(f.lines.sharedLineCount(), 0);
}

TEST(AppRootTest, TrafficSyncOnlyLowers) {
  Fixture f;
  // With no account set there is nothing to lower, so no total comes back.
  EXPECT_FALSE(f.user.applyTrafficSync(1, 1));
  UserAccount a;
  a.flow = 100;
  a.pflow = 50;
  f.user.setUser(a);
  // The higher 200 does not raise flow and the 0 does not lower pflow, so the total stays 100 + 50
  // = 150. The next call lowers both, giving 10 + 5 = 15.
  EXPECT_EQ(f.user.applyTrafficSync(200, 0), 150);
  EXPECT_EQ(f.user.account()->flow, 100);
  EXPECT_EQ(f.user.applyTrafficSync(10, 5), 15);
  EXPECT_EQ(f.user.account()->pflow, 5);
}

TEST(AppRootTest, DeviceLocaleWalk) {
  EXPECT_EQ(localeCodeFor({"fr-FR", "zh-Hans-CN", "en-US"}), "zh");
  EXPECT_EQ(localeCodeFor({"en-GB", "zh-CN"}), "en");
  // Neither German nor Hebrew is offered, so the walk ends in the English default.
  EXPECT_EQ(localeCodeFor({"de-DE", "iw-IL"}), "en");
  EXPECT_EQ(localeCodeFor({"zh-TW"}), "zh");
  EXPECT_EQ(localeCodeFor({}), "en");
}

}  // namespace
}  // namespace zorvik::app

namespace zorvik::app {
namespace {

// The line picked on a page reaches the host as exactly the selected line's
// outbound text, through the method of the capture mode.
TEST(AppRootConnectTest, PickedLineReachesTheHostAsItsOutboundText) {
  // Runs once for each capture mode; only the bridge method differs, the outbound text must be the
  // same.
  for (const bool tun : {false, true}) {
    Fixture f;
    f.root.settings().runMode = tun ? WindowsRunMode::Tun : WindowsRunMode::System;
    const NodeInfo line = *f.lines.sharedLineByTag("s_12");
    ASSERT_TRUE(f.root.connectLine("share", base64OfUtf8(line.toJson())));
    // Checked before any waiting: the status and the selected line are set within connectLine
    // itself.
    EXPECT_EQ(f.root.connection().status(), ZorvikStatus::Connecting);
    EXPECT_EQ(f.root.connection().selectedLine(), SelectedLine::fromNodeInfo(line));
    ASSERT_TRUE(testing::waitUntil([&] { return f.bridge.replies == 1; }));
    EXPECT_EQ(f.bridge.calls.back(), tun ? "start_tun" : "start_system");
    // Compared as raw text, so the order of the keys and the spelling "contry" are fixed here too.
    // The value is empty because Fixture sets no country.
    EXPECT_EQ(f.bridge.arguments.back().toMap()["outbound"].toString().toUtf8(),
              R"({"id":12,"tag":"s_12","settings":"{}","type":"share","name":"Line 12","contry":""})");
  }
  Fixture f;
  // One param that does not decode and one unknown type; both must fail before the host is called.
  EXPECT_FALSE(f.root.connectLine("share", "%%%"));
  EXPECT_FALSE(f.root.connectLine("xyz", base64OfUtf8("{}")));
  EXPECT_TRUE(f.bridge.calls.empty());
}

TEST(AppRootConnectTest, DisconnectStopsThenShowsDisconnecting) {
  Fixture f;
  f.connect_with(SelectedLine::fromNodeInfo(*f.lines.sharedLineByTag("s_12")));
  f.root.disconnectLine();
  // Still Connected right after the call, because the status changes only when the stop call
  // completes.
  EXPECT_EQ(f.root.connection().status(), ZorvikStatus::Connected);
  ASSERT_TRUE(testing::waitUntil(
      [&] { return f.root.connection().status() == ZorvikStatus::DisConnecting; }));
  EXPECT_EQ(f.bridge.count("stop"), 1);
}

TEST(AppRootConnectTest, PingAsksTheHostWithTheOutboundTexts) {
  Fixture f;
  const QStringList outbounds{QString::fromUtf8(SelectedLine::fromNodeInfo(*f.lines.sharedLineByTag("s_12")).toJson()),
                              QString::fromUtf8(SelectedLine::fromSpecialLine(f.lines.specialLines()[0]).toJson())};
  f.root.pingLines(outbounds);
  ASSERT_TRUE(testing::waitUntil([&] { return f.bridge.replies == 1; }));
  EXPECT_EQ(f.bridge.calls.back(), "ping");
  EXPECT_EQ(f.bridge.arguments.back().toStringList(), outbounds);
  // The engine's answers come back as Ping items and land in the latencies.
  f.root.connection().resumeEvents();
  f.events.send(QStringLiteral("Ping tag:s_12,delay:35|Ping tag:p_8,delay:-1|"));
  // A delay of -1 is kept as it arrives and is not dropped.
  EXPECT_EQ(f.lines.latencyOf("s_12"), 35);
  EXPECT_EQ(f.lines.latencyOf("p_8"), -1);
}

TEST(AppRootConnectTest, TrafficFigures) {
  EXPECT_EQ(AppRoot::gigaOf(2048000), 2);
  // (2 * 512000 + 1024000) / 2048000 is exactly 1, while 400 gives 1024800 / 2048000, which
  // truncates to 0.
  EXPECT_EQ(AppRoot::gigaOf(512000), 1);  // a half rounds away from zero
  EXPECT_EQ(AppRoot::gigaOf(400), 0);
  EXPECT_EQ(AppRoot::megaOf(1000), 1);
  // The magnitude 1.5 rounds to 2 before the sign returns; rounding towards positive infinity
  // would give -1.
  EXPECT_EQ(AppRoot::megaOf(-1536), -2);
}

}  // namespace
}  // namespace zorvik::app
