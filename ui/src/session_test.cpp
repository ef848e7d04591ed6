// The launch, the sign-in with the stored token and the session set-up,
// against the fake service, with the bridge answered as the host does.
#include "ui/src/session.hpp"

#include "tools/fake-service/fake_service.hpp"
#include "ui/src/payload_cipher.hpp"
#include "ui/src/test_support.hpp"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace zorvik::app {
namespace {

using fake::envelope;
using fake::ScriptedReply;
using testing::FakeEventChannel;
using testing::run;
using testing::ServiceContext;
using testing::reply_of;

// The app root over a context wired to the fake service.
struct RootFixture : ServiceContext {
  // The platform decides two results below: "macos" in the sign-in body and the desktop home as
  // the final route. host-did is the device id the bridge reports.
  RootFixture() : user(ctx), lines(ctx), root(ctx, user, lines, &events, "en") {
    ctx.bridge = &bridge;
    bridge.did = QStringLiteral("host-did");
    ctx.globals.device.platform = FPlatform::MACOS;
    // runLaunch waits for the globals first, so without this it would not get past its first step.
    root.setGlobalsReady();
    root.assetRoot = QStringLiteral(ZORVIK_APP_ASSETS);
  }
  void store_token(const QString& token) { prefs.set_value(pref::token, token); }

  FakeEventChannel events;
  UserModel user;
  LineListModel lines;
  AppRoot root;
  // Declared last, so it is destroyed before the objects above it.
  testing::ReplyDrain drain{bridge};
};

// The launch run to its end; the launch state it used.
struct Launched {
  bool result = false;
  // Held through a pointer because a LaunchState has to keep its address for the QPointer while
  // Launched is returned by value.
  std::unique_ptr<LaunchState> state = std::make_unique<LaunchState>();
  qint64 elapsed_ms = 0;
};

Launched launch(RootFixture& f) {
  Launched l;
  QElapsedTimer clock;
  clock.start();
  // The result is empty when the launch does not end within the limit, which is reported apart
  // from a launch that ended with false.
  auto r = run(runLaunch(f.root, QPointer<LaunchState>(l.state.get())), 120000);
  EXPECT_TRUE(r.has_value()) << "launch did not end";
  l.result = r.value_or(false);
  l.elapsed_ms = clock.elapsed();
  return l;
}

TEST(SessionTest, WithoutTokenTheLandingShowsAfterProvisioning) {
  RootFixture f;
  const Launched l = launch(f);
  EXPECT_FALSE(l.result);
  EXPECT_TRUE(l.state->showLanding());
  // The 50 ms allow for timers that fire slightly early.
  EXPECT_GE(l.elapsed_ms, launch_min_ms - 50);
  // The rule file proves that provisioning ran although nobody signed in.
  EXPECT_TRUE(QDir(f.group.dir.path() + "/acl").exists("acl_manual.conf"));
  EXPECT_TRUE(f.service.requests("/api_v2/login").empty());
  EXPECT_EQ(f.root.router().path(), "/splash");
}

TEST(SessionTest, TokenSignInSetsUpTheEngineAndGoesHome) {
  RootFixture f;
  // Three different values keep the tokens apart: "stored-token" is sent, "account-token" is saved
  // for the next launch, and the fixture secret serves the session.
  f.store_token("stored-token");
  QJsonObject user = f.service.user();
  user.insert("token", "account-token");
  f.service.set_user(user);
  const Launched l = launch(f);
  EXPECT_TRUE(l.result);

  const auto logins = f.service.requests("/api_v2/login");
  ASSERT_EQ(logins.size(), 1u);
  const QJsonObject body = logins[0].body->toObject();
  EXPECT_EQ(body["token"].toString(), "stored-token");
  EXPECT_EQ(body["device_info"].toObject()["platform"].toString(), "macos");

  // The account's token, not the session secret, is what the next launch uses.
  EXPECT_EQ(f.prefs.value(pref::token).toString(), "account-token");
  EXPECT_EQ(f.user.sessionSecret(), QString(fake::fixture_secret));
  ASSERT_EQ(f.bridge.count("setup"), 1);
  // back() is the latest bridge call, so this reads the set-up arguments only while "setup" is the
  // last call made.
  const QVariantMap args = f.bridge.arguments.back().toMap();
  const QJsonObject config = QJsonDocument::fromJson(args["config"].toString().toUtf8()).object();
  EXPECT_EQ(config["ctl"].toObject()["proxy_mode"].toInt(), 3);
  EXPECT_EQ(config["acl"].toObject()["white_host"].toArray().first().toString(), f.service.origin(0));
  // The environment is enciphered on its way to the bridge, so the same cipher has to open it
  // before its fields can be compared.
  const auto env_plain = decryptBytes(args["env"].toString().toLatin1());
  ASSERT_TRUE(env_plain);
  const QJsonObject env = QJsonDocument::fromJson(*env_plain).object();
  // The engine gets the session secret as its token, not the account token saved in the
  // preferences.
  EXPECT_EQ(env["token"].toString(), fake::fixture_secret);
  EXPECT_EQ(env["host"].toString(), f.service.origin(0));
  EXPECT_EQ(env["rpath"].toString(), f.group.dir.path());
  EXPECT_EQ(env["user"].toObject()["uid"].toInt(), 1001);
  EXPECT_EQ(env["user"].toObject()["flow"].toInt(), 2048000);
  // "/home" while not connected lands on the desktop home.
  EXPECT_EQ(f.root.router().path(), "/desktop_home");
  // Going home replaces the launch page instead of stacking on top of it.
  EXPECT_EQ(f.root.router().stack().size(), 1);
}

TEST(SessionTest, SignInReplyCodes) {
  struct Case {
    const char* name;
    QByteArray reply;
    const char* dialog;
    const char* notice_kind;
    const char* notice_text;
    bool token_kept;
    const char* path;
  };
  // Only 1006 and 1018 give up the token and move to the login page. Every other row keeps the
  // token and stays on the launch page.
  const Case cases[] = {
      {"1006", envelope(1006, "bad token"), "", "", "", false, "/login"},
      {"1018", envelope(1018, "device"), "", "", "", false, "/login"},
      {"1023", envelope(1023, "limited"), "restricted", "", "", true, "/splash"},
      {"1027", envelope(1027, "region"), "region", "", "", true, "/splash"},
      {"1035", envelope(1035, "old"), "version", "", "", true, "/splash"},
      {"other code", envelope(1099, "boom"), "", "loading", "error[1099] : boom] ", true, "/splash"},
      {"0 without data", envelope(0, "ok"), "", "error", "Inner Error", true, "/splash"},
  };
  for (const auto& c : cases) {
    // A new fixture for each row keeps preferences, notices and the scripted reply from leaking
    // into the next one.
    RootFixture f;
    f.store_token("t");
    // The old id shows whether the device id was set up again: it turns into host-did exactly when
    // the token is dropped.
    f.prefs.set_value(pref::uuid, "old-uuid");
    f.service.script("/api_v2/login", reply_of(c.reply));
    launch(f);
    EXPECT_EQ(f.root.router().path(), c.path) << c.name;
    EXPECT_EQ(f.prefs.value(pref::token).isValid(), c.token_kept) << c.name;
    EXPECT_EQ(f.bridge.count("setup"), 0) << c.name;
    if (!c.token_kept) {
      EXPECT_EQ(f.prefs.value(pref::uuid).toString(), "host-did") << c.name;
      EXPECT_EQ(f.ctx.globals.device.did, "host-did") << c.name;
    } else {
      EXPECT_EQ(f.prefs.value(pref::uuid).toString(), "old-uuid") << c.name;
    }
    EXPECT_EQ(f.root.notices().kind(), c.notice_kind) << c.name;
    EXPECT_EQ(f.root.notices().text(), c.notice_text) << c.name;
    // Rows without a notice have nothing to tap. The loading notice for an unknown code is shown
    // as not closable, while the error notice closes on a tap.
    if (*c.notice_kind != '\0') {
      EXPECT_EQ(f.root.notices().tapCloses(), QByteArray(c.notice_kind) != "loading") << c.name;
    }
  }
}

TEST(SessionTest, SignInWithoutAnyHostShowsNetworkError) {
  RootFixture f;
  f.store_token("t");
  // Both the sign-in and the host lookup fail, so no attempt can find a host that works.
  f.service.set_default("/api_v2/login", reply_of({}, 502));
  f.service.set_default("/domain/resolve", reply_of({}, 502));
  const Launched l = launch(f);
  EXPECT_TRUE(l.state->networkFailed());
  EXPECT_EQ(f.root.notices().kind(), "loading");
  EXPECT_EQ(f.root.notices().text(), "Network Error");
  // The network error uses the loading kind as well, but this one is shown as closable.
  EXPECT_TRUE(f.root.notices().tapCloses());
  // An unreachable service says nothing about the token, so it stays for the next launch.
  EXPECT_EQ(f.prefs.value(pref::token).toString(), "t");
  // Every one of the 10 attempts reaches the fake service, so the requests count the attempts.
  EXPECT_EQ(f.service.requests("/api_v2/login").size(), static_cast<size_t>(sign_in_attempts));
}

// Provisioning failed: the error shows and no sign-in is tried.
TEST(SessionTest, RuleFileProvisioningFailureIsShown) {
  RootFixture f;
  f.store_token("t");
  // Without the group directory the rule files have no place to go, and prepareLaunch returns
  // false.
  f.ctx.plugins.app_group_directory = nullptr;
  const Launched l = launch(f);
  EXPECT_FALSE(l.result);
  EXPECT_EQ(f.root.notices().kind(), "error");
  EXPECT_EQ(f.root.notices().text(), "Inner Error");
  EXPECT_TRUE(f.service.requests("/api_v2/login").empty());
}

TEST(SessionTest, RefusedSetupKeepsTheSessionStateAndStays) {
  RootFixture f;
  f.store_token("t");
  // The bridge refuses the set-up, after the account and its token have already been stored.
  f.bridge.answer = false;
  const Launched l = launch(f);
  EXPECT_FALSE(l.result);
  EXPECT_EQ(f.bridge.count("setup"), 1);
  EXPECT_EQ(f.root.notices().text(), "Inner Error");
  EXPECT_EQ(f.root.router().path(), "/splash");
  EXPECT_TRUE(f.user.account().has_value());
  // "fake-token" is the token of the fixture's account; it replaced "t" before the set-up was
  // tried.
  EXPECT_EQ(f.prefs.value(pref::token).toString(), "fake-token");
}

TEST(SessionTest, ClosedLaunchPageGetsNothingAfterTheReply) {
  RootFixture f;
  f.store_token("t");
  ScriptedReply slow = reply_of(envelope(1006, "bad"));
  // The delay leaves time to delete the page while the reply is still on its way.
  slow.delay_ms = 300;
  f.service.script("/api_v2/login", slow);
  auto* state = new LaunchState;
  bool ended = false;
  // Started with spawn instead of run, since the test has to act while the launch is suspended.
  spawn(runLaunch(f.root, QPointer<LaunchState>(state)), [&](bool) { ended = true; });
  // Waiting for the request makes sure the page is deleted during the sign-in and not before it.
  ASSERT_TRUE(testing::waitUntil([&] { return !f.service.requests("/api_v2/login").empty(); }));
  delete state;
  ASSERT_TRUE(testing::waitUntil([&] { return ended; }));
  EXPECT_EQ(f.root.router().path(), "/splash");
  // Code 1006 would normally remove the token and open the login page. Neither happens, because
  // the page is tested before the reply is looked at.
  EXPECT_EQ(f.prefs.value(pref::token).toString(), "t");
}

}  // namespace
}  // namespace zorvik::app
