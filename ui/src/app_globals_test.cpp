/*
 * Checks how the device identity, the device JSON, the stored hosts and the token behave through
 * the public functions. Each test makes its own TestContext, sets preferences and the bridge's
 * answer on it, drives the coroutines to their end with run, and then reads the globals or the
 * preferences back. The table tests build a new context for each case, so nothing stored by one
 * case reaches the next.
 */
#include "ui/src/app_globals.hpp"

#include "ui/src/payload_cipher.hpp"
#include "ui/src/test_support.hpp"
#include "zorvik/build_settings.hpp"

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace zorvik::app {
namespace {

using testing::run;
using testing::TestContext;

// The anchors make the whole text count: "uuid" and exactly 32 lower-case hex digits, the form
// randomDeviceId produces.
bool is_random_id(const QString& id) {
  static const QRegularExpression form(QStringLiteral("^uuid[0-9a-f]{32}$"));
  return form.match(id).hasMatch();
}

// Covers the choice made by deviceIdFor and hostOrRandomDeviceId. The first two cases differ in
// the token and the stored id, while the host answers "abc" in both, which shows that only a
// session lets the stored id win.
TEST(DeviceIdentityTest, FollowsTheTokenTheStoredIdAndTheHost) {
  struct Case {
    const char* name;
    bool has_token;
    std::optional<QString> stored;
    std::optional<QString> host_did;
    std::optional<QString> expected;  // nothing: a fresh random id
  };
  const Case cases[] = {
      {"no session takes the host's id", false, QStringLiteral("old"), QStringLiteral("abc"),
       QStringLiteral("abc")},
      {"a session keeps the stored id", true, QStringLiteral("u1"), QStringLiteral("abc"),
       QStringLiteral("u1")},
      {"a session without stored id asks the host", true, std::nullopt, QStringLiteral("abc"),
       QStringLiteral("abc")},
      {"no host answer gives a random id", false, std::nullopt, std::nullopt, std::nullopt},
      {"an empty host answer gives a random id", false, std::nullopt, QString(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestContext t;
    // A case without a stored id leaves the key unset, which is different from storing an empty
    // text.
    if (c.stored) t.prefs.set_value(pref::uuid, *c.stored);
    t.bridge.did = c.host_did;
    const auto device = run(buildDevice(t.ctx, c.has_token));
    ASSERT_TRUE(device.has_value());
    if (c.expected) {
      EXPECT_EQ(device->did, *c.expected);
    } else {
      EXPECT_TRUE(is_random_id(device->did)) << device->did.toStdString();
    }
    // Holds in every case: a kept id was already stored, and a fallback id is written before
    // deviceIdFor returns.
    EXPECT_EQ(t.prefs.value(pref::uuid).toString(), device->did);
    EXPECT_EQ(device->platform, FPlatform::MACOS);
  }
}

// Starts with "u1" stored to show that renewal replaces it, although a session would have kept it
// in buildDevice.
TEST(DeviceIdentityTest, RenewingTakesTheHostIdOrAFreshOne) {
  TestContext t;
  t.prefs.set_value(pref::uuid, QStringLiteral("u1"));
  t.bridge.did = QStringLiteral("abc");
  EXPECT_EQ(run(initDeviceId(t.ctx)), true);
  EXPECT_EQ(t.ctx.globals.device.did, QStringLiteral("abc"));
  EXPECT_EQ(t.prefs.value(pref::uuid).toString(), QStringLiteral("abc"));

  // With no answer from the host, each renewal draws a new random id, so two in a row must differ.
  t.bridge.did.reset();
  EXPECT_EQ(run(initDeviceId(t.ctx)), true);
  EXPECT_TRUE(is_random_id(t.ctx.globals.device.did));
  const QString first = t.ctx.globals.device.did;
  run(initDeviceId(t.ctx));
  EXPECT_NE(t.ctx.globals.device.did, first);
}

// Compares the whole text, because the order of the keys is part of what toJson promises and a
// parsed comparison would not see it.
TEST(DeviceTest, WritesItsKeysInOrderWithUnknownForEmptyTexts) {
  Device d;
  d.did = QStringLiteral("abc");
  d.host = QStringLiteral("mac");
  d.platform = FPlatform::MACOS;
  // A null QString is also empty, so it must come out as "unknow".
  d.version = QString();
  d.app_version = QString();
  EXPECT_EQ(d.toJson(),
            QByteArray(R"({"did":"abc","host":"mac","version":"unknow","app_version":"unknow",)"
                       R"("app_sign":"unknow","platform":"macos"})"));
  d.version = QStringLiteral("14.1");
  d.app_version = QStringLiteral("1.2.0");
  d.app_sign = QStringLiteral("sig");
  // Shows the wire name "win", which is not the member name in lower case.
  d.platform = FPlatform::WINDOWS;
  EXPECT_EQ(d.toJson(),
            QByteArray(R"({"did":"abc","host":"mac","version":"14.1","app_version":"1.2.0",)"
                       R"("app_sign":"sig","platform":"win"})"));
  EXPECT_EQ(toString(FPlatform::MACOS), QStringLiteral("FPlatform.MACOS"));
}

// The stored hosts are laid over the built-in one. The third case traces the swap: main b with
// backups [a] gives current b and backups [a, built-in].
TEST(AppGlobalsTest, RestoresTheStoredHosts) {
  const QString built_in = QString::fromUtf8(settings::api_host.data(), settings::api_host.size());
  struct Case {
    const char* name;
    std::optional<QString> main;
    QStringList backups;
    QString current;
    QStringList expected_backups;
  };
  const QString a = QStringLiteral("https://a.test");
  const QString b = QStringLiteral("https://b.test");
  const Case cases[] = {
      {"nothing stored", std::nullopt, {}, built_in, {}},
      {"main equal to the built-in host", built_in, {a}, built_in, {a}},
      {"another main host puts the built-in one last", b, {a}, b, {a, built_in}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestContext t;
    // A default AppGlobals has started set to false, so initAppGlobals fills the start fields
    // whatever the context held before.
    t.ctx.globals = AppGlobals{};
    // The hosts are stored enciphered because initAppGlobals drops entries that do not decipher.
    if (c.main) t.prefs.set_value(pref::main_host, encryptText(*c.main));
    // An empty list is not stored at all, so the first case runs the path where the key is
    // missing.
    if (!c.backups.isEmpty()) {
      QStringList sealed;
      for (const auto& h : c.backups) sealed << encryptText(h);
      t.prefs.set_value(pref::backup_hosts, sealed);
    }
    ASSERT_EQ(run(initAppGlobals(t.ctx, false)), true);
    EXPECT_EQ(t.ctx.globals.currentHost, c.current);
    EXPECT_EQ(t.ctx.globals.backupHosts, c.expected_backups);
    EXPECT_EQ(t.ctx.globals.channel, QStringLiteral("OFFICIAL"));
    EXPECT_EQ(t.ctx.globals.device.platform, FPlatform::MACOS);
  }
}

TEST(AppGlobalsTest, TokenIsStoredAndRead) {
  TestContext t;
  // An unset token reads as nothing rather than as an empty text.
  EXPECT_FALSE(readToken(t.ctx).has_value());
  EXPECT_TRUE(saveToken(t.ctx, QStringLiteral("tok")));
  EXPECT_EQ(readToken(t.ctx), QStringLiteral("tok"));
}

}  // namespace
}  // namespace zorvik::app
