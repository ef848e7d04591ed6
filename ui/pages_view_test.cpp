// The connection page, home shells, line list, settings and information
// pages headless: driven with clicks, checked through the models, the
// host calls, the files and the shown texts.
#include "acl/access_control.hpp"
#include "tools/fake-service/fake_service.hpp"
#include "ui/src/app_files.hpp"
#include "ui/src/manual_rules.hpp"
#include "ui/src/page_actions.hpp"
#include "ui/view_test_support.hpp"

#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace zorvik::app {
namespace {

using testing::account;
using testing::findItem;
using testing::BasicViewFixture;
using testing::ServiceContext;
using testing::spinFor;
using testing::ViewFixture;
using testing::waitUntil;

// With `withSpecial` false the dedicated lines are removed and the shared groups stay, which gives
// the catalogue of a user who has no line of their own.
NodeCatalog fixtureCatalog(bool withSpecial = true) {
  NodeCatalog c = *NodeCatalog::fromJson(fake::fixture_line_catalog(QStringLiteral("{}")));
  if (!withSpecial) c.special_node.clear();
  return c;
}

// Builds the location that opens the connection page for one line. The line travels inside the
// location itself, as base64 of its JSON, so a test can hand over an altered line without touching
// the model.
QString connectionPage(const char* type, const QByteArray& json, bool autoConnect) {
  return Router::locationWith("/zorvik", {{"type", type},
                                          {"auto", autoConnect ? "true" : "false"},
                                          {"param", base64OfUtf8(json)}});
}

// Picks the line's JSON out of the arguments of a recorded start call. An argument without that
// key gives an empty string, so a comparison with a real line fails rather than crashes.
QString outboundOf(const QVariant& args) { return args.toMap().value("outbound").toString(); }

// The common starting point: a role 3 account with 2048000K of traffic and 30 days, and a filled
// line model. The model is filled in the constructor, before any test navigates, so pages find
// their lines at once.
struct PageFixture : ViewFixture {
  explicit PageFixture(const UserAccount& a = account(3, "e@x.y", 2048000, 0, 30), int width = 960)
      : ViewFixture(width, a) {
    lines.setCatalog(fixtureCatalog());
    root.connection().resumeEvents();
  }
  const NodeInfo& shared() { return lines.groups()[0].second[0]; }
  const SpecialLine& special() { return lines.specialLines()[0]; }
  int calls(const char* method) { return bridge.count(method); }
  QString lastPath() { return root.router().path(); }
};

TEST(ConnectionPageTest, AutoConnectStartsInTheStoredCaptureMode) {
  for (const bool tun : {false, true}) {
    PageFixture f;
    // Set before the navigation, because opening the page with `auto` true is what triggers the
    // start.
    f.root.settings().runMode = tun ? WindowsRunMode::Tun : WindowsRunMode::System;
    f.root.router().go(connectionPage("share", f.shared().toJson(), true));
    const char* method = tun ? "start_tun" : "start_system";
    ASSERT_TRUE(waitUntil([&] { return f.calls(method) == 1; }, 5000)) << method;
    // The other capture mode must stay untouched, otherwise the line would be started twice.
    EXPECT_EQ(f.calls(tun ? "start_system" : "start_tun"), 0);
    // The host must get the line in the form SelectedLine gives it, not the raw JSON that came in
    // through the location.
    EXPECT_EQ(outboundOf(f.bridge.arguments.back()),
              QString::fromUtf8(SelectedLine::fromNodeInfo(f.shared()).toJson()));
    // An accepted start call does not mean connected: the status stays Connecting until an engine
    // event reports more.
    EXPECT_EQ(f.root.connection().status(), ZorvikStatus::Connecting);
    EXPECT_EQ(f.root.connection().selectedLine()->tag, "s_12");
    EXPECT_EQ(f.text("connectLabel"), "Connecting...");
  }
}

TEST(ConnectionPageTest, RefusedStartShowsTheDialogOnceAndFallsBackToIdle) {
  PageFixture f;
  // Makes the host answer the start call with a refusal.
  f.bridge.answer = false;
  f.root.router().go(connectionPage("share", f.shared().toJson(), false));
  ASSERT_TRUE(f.click("connectButton"));
  ASSERT_TRUE(waitUntil([&] { return f.shownNow("startFailedDialog"); }, 5000));
  // One click leads to one call; the refusal is not followed by a retry before the dialog shows.
  EXPECT_EQ(f.calls("start_system"), 1);
  // The return to Idle is waited for separately, as it need not have happened when the dialog
  // appears.
  ASSERT_TRUE(waitUntil([&] { return f.root.connection().status() == ZorvikStatus::Idle; }, 10000));
  ASSERT_TRUE(f.click("dialogButton:know"));
  EXPECT_TRUE(waitUntil([&] { return !f.shownNow("startFailedDialog"); }, 5000));
}

TEST(ConnectionPageTest, ConnectButtonByStatusAndTraffic) {
  struct Case {
    const char* name;
    // Remaining traffic of the account in K.
    qint64 flow;
    bool special;
    ZorvikStatus status;
    int starts;
    int stops;
    bool home;
  };
  // Zero traffic stops a shared line but not a dedicated one: the same click from Idle goes home
  // in the first row and starts in the second. While connecting or disconnecting, the click must
  // neither start nor stop anything.
  const Case cases[] = {
      {"no traffic, shared: home, no start", 0, false, ZorvikStatus::Idle, 0, 0, true},
      {"no traffic, dedicated: starts", 0, true, ZorvikStatus::Idle, 1, 0, false},
      {"connecting: nothing", 100, false, ZorvikStatus::Connecting, 0, 0, false},
      {"disconnecting: nothing", 100, false, ZorvikStatus::DisConnecting, 0, 0, false},
      {"connected: stop", 100, false, ZorvikStatus::Connected, 0, 1, false},
  };
  for (const auto& c : cases) {
    PageFixture f(account(3, "e@x.y", c.flow, 0, 30));
    f.root.router().go(c.special ? connectionPage("special", f.special().toJson(), false)
                                 : connectionPage("share", f.shared().toJson(), false));
    ASSERT_NE(f.find("connectButton"), nullptr);
    if (c.status == ZorvikStatus::Connecting) f.root.connection().startConnecting();
    if (c.status == ZorvikStatus::DisConnecting) f.root.connection().startDisconnecting();
    // There is no engine behind the tests, so its event text is handed to the connection directly
    // to reach Connected.
    if (c.status == ZorvikStatus::Connected) f.root.connection().handleEngineEvent("Started|");
    ASSERT_TRUE(f.click("connectButton")) << c.name;
    // A call that must not happen cannot be waited for, so the event loop runs for a while to give
    // an unwanted one time to show up before the counts are read.
    spinFor(200);
    EXPECT_EQ(f.calls("start_system"), c.starts) << c.name;
    EXPECT_EQ(f.calls("stop"), c.stops) << c.name;
    EXPECT_EQ(f.lastPath() == "/desktop_home", c.home) << c.name;
    // Being sent home without a word would look like a failed click, so the reason has to appear
    // as a notice.
    if (c.home) {
      EXPECT_EQ(f.root.notices().kind(), "info");
      EXPECT_EQ(f.root.notices().text(), "Your traffic has been consumed.");
    }
  }
}

// Leaving the page is not allowed to drop a running line silently. Both answers of the dialog are
// tried in turn on the same page: keeping changes nothing, and disconnecting sends one stop.
TEST(ConnectionPageTest, BackWhileConnectedAsksAndDisconnectStaysOnThePage) {
  PageFixture f;
  f.root.router().go(connectionPage("share", f.shared().toJson(), false));
  f.root.connection().handleEngineEvent("Started|");
  ASSERT_TRUE(f.click("backArrow"));
  ASSERT_TRUE(waitUntil([&] { return f.shownNow("disconnectDialog"); }, 5000));
  ASSERT_TRUE(f.click("dialogButton:keep"));
  ASSERT_TRUE(waitUntil([&] { return !f.shownNow("disconnectDialog"); }, 5000));
  EXPECT_EQ(f.root.connection().status(), ZorvikStatus::Connected);
  EXPECT_EQ(f.calls("stop"), 0);

  ASSERT_TRUE(f.click("backArrow"));
  ASSERT_TRUE(waitUntil([&] { return f.shownNow("disconnectDialog"); }, 5000));
  ASSERT_TRUE(f.click("dialogButton:disconnect"));
  ASSERT_TRUE(waitUntil([&] { return f.calls("stop") == 1; }, 5000));
  // The stop call alone does not end the connection; the status moves on to Idle only with the
  // Terminal event further down.
  EXPECT_EQ(f.root.connection().status(), ZorvikStatus::DisConnecting);
  EXPECT_EQ(f.lastPath(), "/zorvik");

  // The system back action asks too.
  f.root.connection().handleEngineEvent("Started|");
  // The Started event just above moved the status from DisConnecting back to Connected, which is
  // the state in which the question is asked.
  QTest::keyClick(&f.view, Qt::Key_Escape);
  ASSERT_TRUE(waitUntil([&] { return f.shownNow("disconnectDialog"); }, 5000));
  ASSERT_TRUE(f.click("dialogButton:keep"));
  ASSERT_TRUE(waitUntil([&] { return !f.shownNow("disconnectDialog"); }, 5000));

  // Idle: the back arrow goes to the desktop home.
  f.root.connection().handleEngineEvent("Terminal|");
  // The Terminal event has ended the connection, so there is nothing to ask and the click
  // navigates straight away.
  ASSERT_TRUE(f.click("backArrow"));
  EXPECT_TRUE(waitUntil([&] { return f.lastPath() == "/desktop_home"; }, 5000));
}

// The switch does two things: it stores the mode, and for a running line it also stops and starts
// again. The idle part comes first to show that storing alone makes no host call.
TEST(ConnectionPageTest, TunSwitchRestartsARunningLineInTun) {
  PageFixture f;
  f.root.router().go(connectionPage("share", f.shared().toJson(), false));
  // Idle: only the mode is stored.
  ASSERT_TRUE(f.click("tunSwitch"));
  ASSERT_TRUE(waitUntil([&] { return f.root.settings().tunMode(); }, 5000));
  EXPECT_EQ(f.prefs.value("win_run_mode").toString(), "tun");
  // The first 14 characters are exactly the prefix with its closing space; the rest of the text is
  // left open.
  EXPECT_EQ(f.text("tunText").left(14), "[tun mode on] ");
  // Long enough for a delayed restart to show itself, since the two zero counts below would
  // otherwise be read too early.
  spinFor(700);
  EXPECT_EQ(f.calls("stop"), 0);
  EXPECT_EQ(f.calls("start_tun"), 0);

  ASSERT_TRUE(f.click("tunSwitch"));  // back to system
  f.root.connection().handleEngineEvent("Started|");
  ASSERT_TRUE(f.click("tunSwitch"));
  ASSERT_TRUE(waitUntil([&] { return f.calls("start_tun") == 1; }, 5000));
  // Guards the index below: with fewer than two calls, size minus 2 would wrap around.
  ASSERT_GE(f.bridge.calls.size(), 2u);
  // The order matters as well as the counts: stop has to come directly before the new start, so
  // that the old capture is told to end first.
  EXPECT_EQ(f.bridge.calls[f.bridge.calls.size() - 2], "stop");
  EXPECT_EQ(outboundOf(f.bridge.arguments.back()),
            QString::fromUtf8(SelectedLine::fromNodeInfo(f.shared()).toJson()));
  // The switch back to system was made while idle, so it stored the mode and started nothing.
  EXPECT_EQ(f.calls("start_system"), 0);
}

// The choice made on this page goes to the host as a policy number and shows in the row, but is
// not saved. Saving the default is the job of the settings page, which is tested further down.
TEST(ConnectionPageTest, PickerChangesTheRunningPolicyNotThePreference) {
  PageFixture f;
  f.root.router().go(connectionPage("share", f.shared().toJson(), false));
  EXPECT_EQ(f.text("routeModeValue"), "Branch Base DNS");
  ASSERT_TRUE(f.click("routeModeRow"));
  ASSERT_TRUE(f.click("mode:0"));
  ASSERT_TRUE(waitUntil([&] { return f.calls("set_proxy_policy") == 1; }, 5000));
  EXPECT_EQ(f.bridge.arguments.back().toInt(), 0);
  EXPECT_EQ(f.text("routeModeValue"), "Global Proxy");
  // An invalid value means the key was never written, which is stricter than comparing with a
  // default.
  EXPECT_FALSE(f.prefs.value("proxy_model").isValid());
  EXPECT_FALSE(f.shownNow("routeModePicker"));
  // DIRECT shows the rule label and no option selected.
  f.root.settings().config.ctl.proxy_mode = ProxyMode::DIRECT;
  // The mode above was written straight into the configuration, so the page has to be told about
  // the change.
  f.root.settings().notify();
  EXPECT_EQ(f.text("routeModeValue"), "Branch Base Rule");
}

TEST(ConnectionPageTest, FiguresStatisticsAndExpiry) {
  struct Case {
    const char* name;
    UserAccount a;
    bool special;
    // Days left on the dedicated line; the shared rows never use it.
    qint64 remain;
    const char* figure;   // objectName: expected text
    const char* expiry;   // "" for none
  };
  // The bracket rounds to the nearest G at 1024000K each: 1536000K is 1.5 and reads 2G, 512000K is
  // 0.5 and reads 1G, 100K reads 0G. Negative traffic is shown as 0K. The package notice appears
  // at 14 days but not at 30, and not for role 2 even with 3 days left. A dedicated line looks at
  // its own days, so 0 gives the expiry text although the account still has 30.
  const Case cases[] = {
      {"1536000 K", account(3, "e", 1536000, 0, 30), false, 0, "Remain Traffic:1536000K (2G)", ""},
      {"512000 K", account(3, "e", 512000, 0, 30), false, 0, "Remain Traffic:512000K (1G)", ""},
      {"negative", account(3, "e", -5, 0, 30), false, 0, "Remain Traffic:0K (0G)", ""},
      {"vip expiring", account(3, "e", 100, 0, 14), false, 0, "Remain Traffic:100K (0G)",
       "VIP Package benefits will expire in 14 day [ renewal ]"},
      {"role 2 no notice", account(2, "e", 100, 0, 3), false, 0, "Remain Traffic:100K (0G)", ""},
      {"special expired", account(3, "e", 100, 0, 30), true, 0, "Bandwidth:200M ", "Special Line Expired [ renewal ]"},
      {"special 30 days", account(3, "e", 100, 0, 30), true, 30, "Bandwidth:200M ", ""},
  };
  for (const auto& c : cases) {
    PageFixture f(c.a);
    // A copy, so the altered days reach the page through the location while the catalogue keeps
    // its own.
    SpecialLine s = f.special();
    s.remain = c.remain;
    f.root.router().go(c.special ? connectionPage("special", s.toJson(), false)
                                 : connectionPage("share", f.shared().toJson(), false));
    EXPECT_EQ(f.text(c.special ? "lineBandwidth" : "remainTraffic"), c.figure) << c.name;
    QQuickItem* expiry = f.find("expiryNotice");
    ASSERT_NE(expiry, nullptr);
    // The notice item exists in every row and is merely hidden when there is nothing to say, so
    // its visibility is checked and not its existence.
    EXPECT_EQ(expiry->isVisible(), QString(c.expiry) != "") << c.name;
    if (QString(c.expiry) != "") {
      QString shown = expiry->property("text").toString();
      shown.remove(QRegularExpression("<[^>]*>"));
      EXPECT_EQ(shown, c.expiry) << c.name;
    }
    if (c.special) EXPECT_EQ(f.text("lineAddr"), "Ip:[127.0.0.1]");
  }
  PageFixture f;
  f.root.router().go(connectionPage("share", f.shared().toJson(), false));
  EXPECT_FALSE(f.shown("statistics"));
  f.root.connection().handleEngineEvent("Started|");
  // Both counters are divided by 1024 for display: tx 10240 becomes 10 K and rx 2048000 becomes
  // 2000 K.
  f.root.connection().handleEngineEvent("Flow id:1,rx:2048000,tx:10240|");
  EXPECT_TRUE(f.shown("statistics"));
  EXPECT_EQ(f.text("statTx"), "Transmit 10 K");
  EXPECT_EQ(f.text("statRx"), "Receive 2000 K");
  // Only the 9 leading characters are fixed; the time after them depends on how fast the test
  // runs.
  EXPECT_EQ(f.text("statRun").left(9), "Run Time ");
}

TEST(ConnectionPageTest, PingShowsTheDelayInItsBand) {
  PageFixture f;
  f.root.router().go(connectionPage("share", f.shared().toJson(), false));
  ASSERT_TRUE(f.click("pingButton"));
  ASSERT_TRUE(waitUntil([&] { return f.calls("ping") == 1; }, 5000));
  // The ping call takes a list even when a single line is measured.
  EXPECT_EQ(f.bridge.arguments.back().toStringList(),
            QStringList{QString::fromUtf8(SelectedLine::fromNodeInfo(f.shared()).toJson())});
  // The delay does not come back from the ping call but as a later event, matched to the line by
  // its tag.
  f.events.send(QString("Ping tag:s_12,delay:1001|"));
  EXPECT_TRUE(waitUntil([&] { return f.text("lineDelay").contains(">1001ms<"); }, 5000));
  // The colour is taken from the same function the pages use, so the test does not repeat its
  // limits.
  EXPECT_TRUE(f.text("lineDelay").contains(PageActions::latencyColour(1001)));
}

TEST(LineListTest, GroupPingAndLatencyRows) {
  PageFixture f;
  f.root.router().go("/lines_page");
  ASSERT_TRUE(f.click("pingGroup:VIP"));
  // The whole group goes out in one call that carries both lines, not in one call per line.
  ASSERT_TRUE(waitUntil([&] { return f.calls("ping") == 1; }, 5000));
  const QStringList pinged = f.bridge.arguments.back().toStringList();
  ASSERT_EQ(pinged.size(), 2);
  EXPECT_TRUE(pinged[0].contains("\"tag\":\"s_12\""));
  EXPECT_TRUE(pinged[1].contains("\"tag\":\"s_13\""));
  f.events.send(QString("Ping tag:s_12,delay:350|"));
  f.events.send(QString("Ping tag:s_13,delay:0|"));
  // A delay of 0 means no answer and reads as Timeout. Waiting for s_13, whose event was sent
  // last, means the one for s_12 has normally been handled too.
  ASSERT_TRUE(waitUntil([&] { return f.text("latency:s_13").contains("Timeout"); }, 5000));
  EXPECT_TRUE(f.text("latency:s_12").contains(PageActions::latencyColour(350) + "\">350<"));
  // This line is outside the pinged group, so it still shows its bandwidth in place of a delay.
  EXPECT_EQ(f.text("latency:s_21"), "Bandwidth:100M ");
  // Tags: the first three features, each in its colour.
  EXPECT_NE(f.find("tag:game"), nullptr);
  EXPECT_EQ(f.find("tag:game")->property("tagColour").toString(), "#F07683");
}

TEST(LineListTest, PlanChecksShowTheirDialogsOrOpenTheLine) {
  struct Case {
    const char* name;
    UserAccount a;
    const char* card;
    qint64 remain;
    qint64 status;
    const char* dialog;  // "" when the line opens
    const char* button;
    const char* after;   // path after the button
  };
  // The remain and status columns change the dedicated line p_7 alone and have no effect on the
  // s_12 rows. In the first row both traffic and days are 0 and the traffic dialog wins, so
  // traffic is checked before days. Role 5 gets its dialog even with traffic left. Status 0 means
  // repair, although a day remains. The last row shows that a dedicated line opens for an account
  // with no traffic and no days.
  const Case cases[] = {
      {"role 4 no traffic", account(4, "e", 0, 0, 0), "line:s_12", 20, 1, "vipTraffic", "dialogButton:buy", "/market"},
      {"role 4 no days", account(4, "e", 10, 0, 0), "line:s_12", 20, 1, "vipExpired", "dialogButton:cancel", "/lines_page"},
      {"role 5", account(5, "e", 10, 0, 0), "line:s_12", 20, 1, "inviteOrBuy", "dialogButton:share", "/invite_friend_page"},
      {"role 3 no traffic", account(3, "e", 0, 0, 9), "line:s_12", 20, 1, "monthlyPackage", "dialogButton:cancel", "/lines_page"},
      {"repair", account(3, "e", 10, 0, 9), "line:p_7", 1, 0, "repair", "dialogButton:know", "/lines_page"},
      {"dedicated expired", account(3, "e", 10, 0, 9), "line:p_7", 0, 1, "dedicatedExpired", "dialogButton:know", "/lines_page"},
      {"shared ok", account(3, "e", 10, 0, 9), "line:s_12", 20, 1, "", "", "/zorvik"},
      {"dedicated ok", account(1, "e", 0, 0, 0), "line:p_7", 5, 1, "", "", "/zorvik"},
  };
  for (const auto& c : cases) {
    PageFixture f(c.a);
    // The catalogue is replaced before the list opens, so the cards are built from the altered
    // line.
    NodeCatalog catalog = fixtureCatalog();
    catalog.special_node[0].remain = c.remain;
    catalog.special_node[0].status = c.status;
    f.lines.setCatalog(catalog);
    f.root.router().go("/lines_page");
    ASSERT_TRUE(f.click(c.card)) << c.name;
    if (QString(c.dialog).isEmpty()) {
      ASSERT_TRUE(waitUntil([&] { return f.lastPath() == "/zorvik"; }, 5000)) << c.name;
      EXPECT_EQ(f.root.router().query().value("auto").toString(), "true");
      // The card names tell the kind of line: in this fixture shared tags begin with s_ and the
      // dedicated one with p_.
      EXPECT_EQ(f.root.router().query().value("type").toString(),
                QString(c.card).startsWith("line:s_") ? "share" : "special");
      // The connection page starts the line by itself.
      EXPECT_TRUE(waitUntil([&] { return f.calls("start_system") == 1; }, 5000)) << c.name;
      // No dialog belongs to this row, so the checks below do not apply.
      continue;
    }
    ASSERT_TRUE(waitUntil([&] { return f.shownNow("planDialog"); }, 5000)) << c.name;
    // The same dialog object serves all refusals; its kind says which one is being shown.
    EXPECT_EQ(testing::findObject(f.view.rootObject(), "planDialog")->property("kind").toString(), c.dialog) << c.name;
    ASSERT_TRUE(f.click(c.button)) << c.name;
    EXPECT_TRUE(waitUntil([&] { return f.lastPath() == c.after; }, 5000)) << c.name;
    // Whatever the button does, a refused line must not be started behind the dialog.
    EXPECT_EQ(f.calls("start_system"), 0) << c.name;
  }
}

TEST(LineListTest, TeaserOnlyWithoutDedicatedLinesAndWithTheFlag) {
  for (const bool flag : {false, true}) {
    PageFixture f;
    f.lines.setCatalog(fixtureCatalog(false));
    f.root.settings().appInfo.control.special_node_null_notice = flag;
    f.root.settings().notify();
    f.root.router().go("/lines_page");
    // Proves that the list has been built. Without this, a teaser that is absent when the flag is
    // off could simply mean an empty page.
    ASSERT_NE(f.find("line:s_12"), nullptr);
    EXPECT_EQ(f.shownNow("specialTeaser"), flag);
    if (flag) {
      ASSERT_TRUE(f.click("teaserBuy"));
      ASSERT_TRUE(waitUntil([&] { return f.lastPath() == "/common_issue_page"; }, 5000));
      // The topic is passed on so that the issue page can open at the matching section.
      EXPECT_EQ(f.root.router().query().value("topic").toString(), "Line issue");
    }
  }
}

using ServiceViewFixture = BasicViewFixture<ServiceContext>;

TEST(LineListTest, EmptyModelLoadsFromTheServiceAndRefreshFailureSaysSo) {
  ServiceViewFixture f(960);
  f.root.router().go("/desktop_home");
  // The line list's first load fills the model from the fake service.
  ASSERT_TRUE(waitUntil([&] { return f.lines.sharedLineCount() == 3; }, 20000));
  EXPECT_NE(f.find("line:p_7"), nullptr);
  // A refresh that fails keeps the lines and says so.
  fake::ScriptedReply refused;
  // Scripted from here on, after the first load, so the model already holds lines that the failure
  // could destroy.
  refused.status = 503;
  f.service.set_default("/api_v2/node_list_chain_style", refused);
  ASSERT_TRUE(f.click("refreshAction"));
  ASSERT_TRUE(waitUntil([&] { return f.root.notices().kind() == "error"; }, 30000));
  EXPECT_EQ(f.root.notices().text(), "Network Error");
  // A failed refresh must leave the old lines usable instead of clearing the list.
  EXPECT_EQ(f.lines.sharedLineCount(), 3);
}

// The running version 2.0.1 is older than the offered 2.0.3 but not below the minimum 2.0.0, so
// the update is optional and can be skipped. Two separate rules keep the dialog quiet: the check
// runs once per sign-in, and a skipped version is remembered.
TEST(HomeShellTest, UpdateDialogsOnceAndSkip) {
  PageFixture f;
  f.ctx.globals.appVersion = "2.0.1";
  AppInfo::Version v;
  v.version = "2.0.3";
  v.min_version = "2.0.0";
  v.url = "https://example.invalid/get";
  f.root.settings().appInfo.version = v;
  f.root.router().go("/desktop_home");
  ASSERT_TRUE(waitUntil([&] { return f.shownNow("newVersionDialog"); }, 5000));
  ASSERT_TRUE(f.click("dialogButton:skip"));
  // The version itself is stored, not a yes or no, which is why 2.0.4 can still be offered later
  // on.
  EXPECT_EQ(f.prefs.value("skip_update_version").toString(), "2.0.3");
  ASSERT_TRUE(waitUntil([&] { return !f.shownNow("newVersionDialog"); }, 5000));
  // A second opening without a new sign-in checks nothing.
  f.root.router().go("/settings");
  // Home was left for the settings just before, so this counts as a new opening of the page.
  f.root.router().go("/desktop_home");
  spinFor(200);
  EXPECT_FALSE(f.shownNow("newVersionDialog"));
  // After a sign-in: the skipped version stays quiet, a newer one shows.
  f.root.settings().resetUpdateCheck();
  f.root.router().go("/settings");
  f.root.router().go("/desktop_home");
  spinFor(200);
  // The check was reset, so it is now the stored 2.0.3 that keeps the dialog away.
  EXPECT_FALSE(f.shownNow("newVersionDialog"));
  f.root.settings().appInfo.version->version = "2.0.4";
  // Without the reset the new version would not even be looked at, because the check has already
  // run.
  f.root.settings().resetUpdateCheck();
  f.root.router().go("/settings");
  f.root.router().go("/desktop_home");
  EXPECT_TRUE(waitUntil([&] { return f.shownNow("newVersionDialog"); }, 5000));
}

TEST(HomeShellTest, RequiredUpdateStaysAndOpensOnlyHttps) {
  // The same dialog is tried with three schemes, since the address comes from the service's data
  // and is handed to the system to open.
  for (const char* url : {"https://example.invalid/get", "http://example.invalid/get", "javascript:alert(1)"}) {
    PageFixture f;
    testing::RecordingLauncher launcher;
    // Set before the home page opens, so that an opened address is recorded here.
    f.ctx.plugins.url_launcher = &launcher;
    f.ctx.globals.appVersion = "2.0.1";
    AppInfo::Version v;
    v.version = "2.0.3";
    // The running 2.0.1 is below this minimum, which makes the update required and not optional as
    // in the test above.
    v.min_version = "2.1";
    v.url = url;
    f.root.settings().appInfo.version = v;
    f.root.router().go("/desktop_home");
    ASSERT_TRUE(waitUntil([&] { return f.shownNow("requiredDialog"); }, 5000));
    // A tap outside does not close it.
    QTest::mouseClick(&f.view, Qt::LeftButton, {}, QPoint(5, 700));
    spinFor(100);
    EXPECT_TRUE(f.shownNow("requiredDialog"));
    ASSERT_TRUE(f.click("dialogButton:upgrade"));
    spinFor(100);
    // The button may be pressed with any address, but just the https one gets as far as the
    // launcher; the other two must leave the list empty.
    EXPECT_EQ(launcher.opened, QString(url).startsWith("https:") ? QStringList{url} : QStringList{}) << url;
  }
}

TEST(HomeShellTest, GuideUntilAcknowledgedOnlyWithRiskNotify) {
  for (const bool risk : {false, true}) {
    PageFixture f;
    f.root.settings().appInfo.control.risk_notify = risk;
    f.root.router().go("/desktop_home");
    spinFor(200);
    EXPECT_EQ(f.shownNow("guideDialog"), risk);
    // Without the flag there is no dialog to acknowledge.
    if (!risk) continue;
    // Still there at the next opening until "I Know".
    f.root.router().go("/desktop_home");
    ASSERT_TRUE(waitUntil([&] { return f.shownNow("guideDialog"); }, 5000));
    ASSERT_TRUE(f.click("dialogButton:know"));
    // Stored as a preference, which is what keeps the guide away at later openings.
    EXPECT_TRUE(f.prefs.value("introduce").toBool());
    f.root.router().go("/settings");
    f.root.router().go("/desktop_home");
    spinFor(200);
    EXPECT_FALSE(f.shownNow("guideDialog"));
  }
}

TEST(HomeShellTest, QuickConnect) {
  {
    // No dedicated line: the quick line opens and connects.
    PageFixture f;
    f.lines.setCatalog(fixtureCatalog(false));
    f.root.router().go("/desktop_home");
    ASSERT_TRUE(f.click("quickAction"));
    ASSERT_TRUE(waitUntil([&] { return f.calls("start_system") == 1; }, 5000));
    // With the dedicated lines gone, the quick line of this catalogue is the shared s_12.
    EXPECT_TRUE(outboundOf(f.bridge.arguments.back()).contains("\"tag\":\"s_12\""));
    // The button goes once a catalogue has no quick line.
    NodeCatalog c = fixtureCatalog(false);
    // The value -1 matches no line, so the catalogue has no quick line to offer.
    c.quick_node = -1;
    f.lines.setCatalog(c);
    // The quick connection above is still under way, so the status is put back before going home.
    f.root.connection().resetToIdle();
    f.root.router().go("/desktop_home");
    // Shows that the row of actions has been built, so the absence of the quick button means
    // something.
    ASSERT_NE(f.find("refreshAction"), nullptr);
    EXPECT_FALSE(f.shownNow("quickAction"));
  }
  // Both rounds have 0 days left; the status alone decides. With 1 the expiry dialog opens, with 0
  // the click has no visible effect, as the line could not be used even after a renewal.
  for (const qint64 status : {1, 0}) {
    // A dedicated line with no days left: the expiry dialog, or nothing
    // when it is under maintenance.
    PageFixture f;
    NodeCatalog c = fixtureCatalog();
    c.special_node[0].remain = 0;
    c.special_node[0].status = status;
    f.lines.setCatalog(c);
    f.root.router().go("/desktop_home");
    ASSERT_TRUE(f.click("quickAction"));
    spinFor(200);
    EXPECT_EQ(f.shownNow("planDialog"), status == 1) << status;
    if (status == 1) EXPECT_EQ(testing::findObject(f.view.rootObject(), "planDialog")->property("kind").toString(), "dedicatedExpired");
    EXPECT_EQ(f.lastPath(), "/desktop_home");
  }
}

TEST(HomeShellTest, PhoneShellReturnsToARunningConnection) {
  for (const bool connected : {false, true}) {
    PageFixture f;
    if (connected) f.root.connection().handleEngineEvent("Started|");
    f.root.router().go("/phone_home");
    // One fixed wait serves both rounds: it leaves time for the automatic return when connected,
    // and when idle it shows that the page stays where it is.
    spinFor(2300);
    EXPECT_EQ(f.lastPath(), connected ? "/zorvik" : "/phone_home");
    // The type is neither share nor special: the page is reached from a running connection and not
    // from a chosen line.
    if (connected) EXPECT_EQ(f.root.router().query().value("type").toString(), "empty");
  }
}

// Follows a rule along its whole way: typed input, cleaned value in the list, line in the file,
// call to the host, and finally the engine's own loader reading that file.
TEST(SettingsPageTest, RuleEditsReachTheFileTheHostAndTheEngine) {
  PageFixture f;
  // The rule files have to exist before the settings page works on them, so they are set up from
  // the app's assets first.
  ASSERT_TRUE(provisionRuleFiles(f.ctx, QStringLiteral(ZORVIK_APP_ASSETS)));
  const QString path = *manualRulePath(f.ctx);
  f.root.router().go("/settings");
  // Uses EXPECT throughout, because a failing ASSERT would leave this lambda alone and the test
  // would run on.
  const auto add = [&](const QString& input, const char* policy) {
    EXPECT_TRUE(f.click("addRule"));
    EXPECT_TRUE(waitUntil([&] { return f.shownNow("ruleInput"); }, 5000));
    f.find("ruleInput")->setProperty("text", input);
    EXPECT_TRUE(f.click(QString("rulePolicy:") + policy));
    EXPECT_TRUE(f.click("ruleOk"));
  };
  add("https://me@www.example.com:8443/x", "DIRECT");
  ASSERT_TRUE(waitUntil([&] { return f.shown("rule:www.example.com"); }, 5000));
  EXPECT_EQ(f.root.notices().kind(), "success");
  add("10.1.0.0/16", "REJECT");
  ASSERT_TRUE(waitUntil([&] { return f.shown("rule:10.1.0.0/16"); }, 5000));
  // A single address without a prefix length becomes a network of one, here with /128 for IPv6.
  add("2001:db8::1", "PROXY");
  ASSERT_TRUE(waitUntil([&] { return f.shown("rule:2001:db8::1/128"); }, 5000));
  // Each of the three saved rules told the host once that the file changed.
  EXPECT_EQ(f.calls("mark_acl_manual"), 3);
  // Refused input writes nothing.
  add("not a domain,DIRECT", "PROXY");
  // The input contains a comma, which separates the fields of a rule line in the file, so
  // accepting it would change the meaning of the line.
  ASSERT_TRUE(waitUntil([&] { return f.root.notices().kind() == "error"; }, 5000));
  EXPECT_EQ(f.root.notices().text(), "please input valid domain");
  EXPECT_EQ(f.calls("mark_acl_manual"), 3);
  // Delete one.
  ASSERT_TRUE(f.click("deleteRule:10.1.0.0/16"));
  // A deletion is announced to the host just like an addition, which makes this the fourth call.
  ASSERT_TRUE(waitUntil([&] { return f.calls("mark_acl_manual") == 4; }, 5000));
  EXPECT_TRUE(waitUntil([&] { return findItem(f.view.rootObject(), "rule:10.1.0.0/16") == nullptr; }, 5000));

  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  // Compares the whole file: the header, the two remaining rules in the order they were added, no
  // trace of the deleted one, and no line break at the end.
  EXPECT_EQ(file.readAll(), "[Rule]\nDOMAIN-SUFFIX,www.example.com,DIRECT\nIP-CIDR,2001:db8::1/128,PROXY");
  // The engine's rule loader at its next set-up reads both rules.
  acl::AccessControlLoader loader;
  // Reading the file with the real loader shows that what the page writes and what the engine
  // understands agree.
  ASSERT_TRUE(loader.load_rule_file(path.toStdString()).has_value());
  ASSERT_EQ(loader.suffixes().count("www.example.com"), 1u);
  EXPECT_EQ(loader.suffixes().at("www.example.com"), acl::AclPolicy::Direct);
  EXPECT_EQ(loader.v6_nets().size(), 1u);
}

// The counterpart of the picker on the connection page: here the choice is saved and put in the
// configuration, but the host is not called.
TEST(SettingsPageTest, DefaultModeAndDnsPreset) {
  PageFixture f;
  f.root.router().go("/settings");
  ASSERT_TRUE(f.click("defaultMode:0"));
  EXPECT_EQ(f.prefs.value("proxy_model").toString(), "global_proxy");
  EXPECT_EQ(f.root.settings().config.ctl.proxy_mode, ProxyMode::GLOBAL_PROXY);
  EXPECT_EQ(f.calls("set_proxy_policy"), 0);
  // The object was made as a child of the root when the view was set up, so it is found there.
  auto* pages = f.root.findChild<PageActions*>();
  ASSERT_NE(pages, nullptr);
  pages->chooseDns("cloudflare");
  EXPECT_EQ(f.prefs.value("dns_addr").toString(), "cloudflare");
  EXPECT_EQ(f.root.notices().kind(), "success");
  // The selection in the list has to follow a choice that was made without touching the list
  // itself.
  EXPECT_EQ(f.find("dnsChoice")->property("currentIndex").toInt(), 4);
  // Closed so that a notice caused by the repeated choice could be told from the first one.
  f.root.notices().close();
  const int writes = f.prefs.writes();
  // Choosing the current preset again must do nothing: no notice and no further write.
  pages->chooseDns("cloudflare");
  EXPECT_EQ(f.root.notices().kind(), "");
  EXPECT_EQ(f.prefs.writes(), writes);
}

TEST(InformationPagesTest, CommonIssueTopicsAndTags) {
  struct Case { const char* locale; const char* topic; const char* entry; const char* other; };
  const Case cases[] = {{"en", "Line issue", "What is a dedicated line?", "A line does not connect"},
                        {"zh", "节点问题", "什么是定制专线？", "线路连接不上"}};
  for (const auto& c : cases) {
    // The translator and the fixture's locale have to agree, as the texts come from the first and
    // the documents from the language of the root.
    ASSERT_TRUE(installTranslations(c.locale));
    ViewFixture f(960, account(3, "e", 1, 0, 1), c.locale);
    const QString entry = QString::fromUtf8(c.entry);
    // The tag is the entry's title with more text behind it, so the page must recognise the entry
    // without the two being equal.
    f.root.router().go(Router::locationWith("/common_issue_page", {{"topic", QString::fromUtf8(c.topic)},
                                                                   {"tag", entry + " more"}}));
    QQuickItem* line = f.find("topic:assets/doc/issue_line.json");
    ASSERT_NE(line, nullptr);
    EXPECT_TRUE(line->property("expanded").toBool()) << c.locale;
    // Naming a topic opens that one and leaves the others closed.
    EXPECT_FALSE(f.find("topic:assets/doc/issue_account.json")->property("expanded").toBool());
    EXPECT_TRUE(f.find("entry:" + entry)->property("expanded").toBool()) << c.locale;
    EXPECT_FALSE(f.find("entry:" + QString::fromUtf8(c.other))->property("expanded").toBool()) << c.locale;
  }
  // Puts the global language back for later tests; the view below then gets neither topic nor tag,
  // so nothing is opened in advance.
  ASSERT_TRUE(installTranslations("en"));
  ViewFixture f(960);
  f.root.router().go("/common_issue_page");
  ASSERT_NE(f.find("topic:assets/doc/issue_line.json"), nullptr);
  EXPECT_FALSE(f.find("topic:assets/doc/issue_line.json")->property("expanded").toBool());
}

TEST(InformationPagesTest, InviteCopiesTheShareTextAndDocumentsRender) {
  UserAccount a = account(3, "e", 1, 0, 1);
  a.inviter = "CODE42";
  ViewFixture f(960, a);
  // Set before the page opens, because the address becomes part of the text that is copied.
  f.root.settings().appInfo.sys.web_side = "https://www.example.invalid";
  f.root.router().go("/invite_friend_page");
  EXPECT_EQ(f.text("inviteCode"), "CODE42");
  ASSERT_TRUE(f.click("copyInvite"));
  const QString copied = QGuiApplication::clipboard()->text();
  // Compares the beginning alone, which leaves room for whatever follows the address.
  EXPECT_TRUE(copied.startsWith("I am using Zorvikt and my invitation code is: \nCODE42The official website  is: \n"
                                "https://www.example.invalid"));
  EXPECT_EQ(f.root.notices().text(), "Copied");
  f.root.router().go("/privacy");
  EXPECT_TRUE(f.text("documentText").startsWith("# Zorvik Privacy Policy"));
  f.root.settings().appInfo.sys.telegram = "x";
  f.root.settings().notify();
  f.root.router().go("/about_us_page");
  EXPECT_EQ(f.text("aboutVersion"), "Version " + f.root.appVersion());
  // The value "x" set above is not enough to make the entry appear.
  EXPECT_FALSE(f.shown("aboutTelegram"));
}

}  // namespace
}  // namespace zorvik::app
