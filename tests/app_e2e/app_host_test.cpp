// The host's window with App and the stand-in engine, against the fake
// service: the launch without a session shows the landing choices; with a
// stored session App signs in, the engine is set up and the desktop home
// opens; a sign-in refused with 1018 drops the token and opens the login
// page; the stand-in's "Started|" reaches the connection page; a rule added
// on the settings page reaches the rule file and the host's sync flag.
#include "tests/app_e2e/app_host_support.hpp"

#include <QGuiApplication>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using zorvik::app_testing::HostWindow;
using zorvik::app_testing::point_app_at;
using zorvik::app_testing::wait_for;

struct Service {
  Service() { EXPECT_TRUE(service.start()); }
  zorvik::fake::FakeService service;
  QTemporaryDir dir;
};

TEST(AppHostTest, WithoutSessionTheLandingChoicesShow) {
  Service s;
  ASSERT_TRUE(point_app_at(s.service, s.dir.path(), {}));
  HostWindow host;
  ASSERT_TRUE(host.load(ZORVIK_APP_LIBRARY)) << host.window.error().toStdString();
  ASSERT_TRUE(wait_for([&] {
    auto* login = host.item("loginButton");
    return login != nullptr && login->isVisible();
  }, 20000));
  EXPECT_EQ(host.path(), "/splash");
  EXPECT_TRUE(s.service.requests("/api_v2/login").empty());
  // The rule files were provisioned into the app group.
  EXPECT_TRUE(QFile::exists(s.dir.path() + "/group/group.com.tesvo.zorvik/acl/acl_manual.conf"));
}

TEST(AppHostTest, StoredSessionSignsInAndConnects) {
  Service s;
  ASSERT_TRUE(point_app_at(s.service, s.dir.path(), {{"token", "fake-token"}}));
  HostWindow host;
  ASSERT_TRUE(host.load(ZORVIK_APP_LIBRARY)) << host.window.error().toStdString();
  ASSERT_TRUE(wait_for([&] { return host.path() == "/desktop_home"; }, 60000)) << host.path().toStdString();
  const auto logins = s.service.requests("/api_v2/login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].body->toObject()["token"].toString(), "fake-token");
  // The host kept the set-up texts for the tunnel.
  EXPECT_TRUE(host.tunnel.b_env().has_value());

  QObject* lines = host.model("lines");
  ASSERT_TRUE(wait_for([&] { return lines->property("sharedLineCount").toInt() == 3; }, 30000));
  // The tapped line opens its connection page, which connects by itself.
  ASSERT_TRUE(host.press("line:s_13"));
  QObject* connection = host.model("connection");
  ASSERT_TRUE(wait_for([&] { return connection->property("status").toString() == "Connected"; }, 20000));
}

TEST(AppHostTest, SettingsRuleReachesTheFileAndTheSyncFlag) {
  Service s;
  ASSERT_TRUE(point_app_at(s.service, s.dir.path(), {{"token", "fake-token"}}));
  HostWindow host;
  ASSERT_TRUE(host.load(ZORVIK_APP_LIBRARY)) << host.window.error().toStdString();
  ASSERT_TRUE(wait_for([&] { return host.path() == "/desktop_home"; }, 60000)) << host.path().toStdString();
  // The sign-in has settled once the home's lines are there.
  ASSERT_TRUE(wait_for([&] { return host.model("lines")->property("sharedLineCount").toInt() == 3; }, 30000));
  host.defaults.set_bool("sync_acl_manual", false);
  ASSERT_TRUE(host.press("settingsAction"));
  ASSERT_TRUE(wait_for([&] { return host.path() == "/settings"; }, 10000));
  ASSERT_TRUE(host.press("addRule"));
  ASSERT_TRUE(wait_for([&] { return host.item("ruleInput") != nullptr; }, 10000));
  host.item("ruleInput")->setProperty("text", "https://www.example.com/path");
  ASSERT_TRUE(host.press("ruleOk"));
  ASSERT_TRUE(wait_for([&] { return host.defaults.bool_for_key("sync_acl_manual"); }, 30000))
      << host.path().toStdString() << " " << host.model("notices")->property("text").toString().toStdString();
  QFile rules(s.dir.path() + "/group/group.com.tesvo.zorvik/acl/acl_manual.conf");
  ASSERT_TRUE(rules.open(QIODevice::ReadOnly));
  EXPECT_EQ(rules.readAll(), "[Rule]\nDOMAIN-SUFFIX,www.example.com,PROXY");
}

TEST(AppHostTest, RefusedDeviceDropsTheTokenAndOpensLogin) {
  Service s;
  zorvik::fake::ScriptedReply refused;
  refused.body = zorvik::fake::envelope(1018, "device refused");
  s.service.script("/api_v2/login", refused);
  ASSERT_TRUE(point_app_at(s.service, s.dir.path(), {{"token", "fake-token"}, {"uuid", "old"}}));
  HostWindow host;
  ASSERT_TRUE(host.load(ZORVIK_APP_LIBRARY)) << host.window.error().toStdString();
  ASSERT_TRUE(wait_for([&] { return host.path() == "/login"; }, 60000)) << host.path().toStdString();
  QSettings prefs(s.dir.path() + "/config/zorvik/preferences.ini", QSettings::IniFormat);
  EXPECT_FALSE(prefs.contains("token"));
  EXPECT_NE(prefs.value("uuid").toString(), "old");
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("QT_QUICK_BACKEND", "software");
  ::testing::InitGoogleTest(&argc, argv);
  QGuiApplication app(argc, argv);
  QGuiApplication::setQuitOnLastWindowClosed(false);
  return RUN_ALL_TESTS();
}
