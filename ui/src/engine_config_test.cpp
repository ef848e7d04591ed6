/*
 * Pins the JSON text of the engine configuration and the environment record, and how stored
 * preferences and API hosts change the configuration. The settings tests fill a TestContext, let
 * applyStoredSettings write into a Config and a run mode, then read toJson back through parsed.
 * Where key order matters the raw text is compared instead, since a parsed QJsonObject no longer
 * shows the order it was written in.
 */
#include "ui/src/engine_config.hpp"

#include "ui/src/payload_cipher.hpp"
#include "ui/src/test_support.hpp"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace zorvik::app {
namespace {

using testing::TestContext;

// Malformed text gives an empty object here, so a broken document shows up as failed expectations
// on the missing keys.
QJsonObject parsed(const QByteArray& text) { return QJsonDocument::fromJson(text).object(); }

// Comparing the whole text holds the key order, the explicit null of "setting" and the absence of
// "white_host" all at once.
TEST(EngineConfigTest, DefaultConfigurationText) {
  const Config config;
  EXPECT_EQ(config.toJson(),
            R"({"log":{"level":"debug","output":"console"},)"
            R"("acl":{"main_rule_name":"acl_auto_white.conf","manual_rule_name":"acl_manual.conf",)"
            R"("platform_rule_name":"acl_platform.conf","geoip_name":"geoip-cn-private.mmdb"},)"
            R"("dns":{"platform":{"secure":"doh://223.5.5.5:443#dns.alidns.com","bare":"223.5.5.5"},)"
            R"("setting":null,"local_dns":{"mode":2,"strategy":"fake_dns"}},)"
            R"("ctl":{"report_log":false,"proxy_mode":3}})");
}

// Each row gets its own TestContext, so a preference stored for one row can't reach the next. An
// absent DNS choice and an unknown one differ: nothing stored leaves "setting" null, while
// "nowhere" gives the default pair.
TEST(EngineConfigTest, StoredPreferencesShapeTheConfiguration) {
  struct Case {
    const char* name;
    std::optional<QString> proxy_model;
    std::optional<QString> run_mode;
    std::optional<QString> dns;
    int code;
    WindowsRunMode mode;
    QJsonValue setting;
  };
  const QJsonObject ali{{"secure", "doh://223.5.5.5:443#dns.alidns.com"}, {"bare", "223.5.5.5"}};
  const QJsonObject cloudflare{{"secure", "doh://1.1.1.1:443#cloudflare-dns.com"}, {"bare", "1.1.1.1"}};
  const Case cases[] = {
      {"nothing stored", {}, {}, {}, 3, WindowsRunMode::System, QJsonValue::Null},
      {"global", "global_proxy", "tun", "cloudflare", 0, WindowsRunMode::Tun, cloudflare},
      {"auto_white", "auto_white", "system", {}, 1, WindowsRunMode::System, QJsonValue::Null},
      {"direct", "direct", {}, {}, 4, WindowsRunMode::System, QJsonValue::Null},
      {"upper case texts", "AUTO_WHITE", "Tun", {}, 3, WindowsRunMode::System, QJsonValue::Null},
      {"unknown preset", {}, {}, "nowhere", 3, WindowsRunMode::System, ali},
  };
  for (const auto& c : cases) {
    TestContext t;
    if (c.proxy_model) t.prefs.set_value(pref::proxy_model, *c.proxy_model);
    if (c.run_mode) t.prefs.set_value(pref::win_run_mode, *c.run_mode);
    if (c.dns) t.prefs.set_value(pref::dns_addr, *c.dns);
    Config config;
    WindowsRunMode mode = WindowsRunMode::System;
    applyStoredSettings(t.ctx, config, mode);
    const QJsonObject o = parsed(config.toJson());
    EXPECT_EQ(o["ctl"].toObject()["proxy_mode"].toInt(), c.code) << c.name;
    EXPECT_EQ(mode, c.mode) << c.name;
    EXPECT_EQ(o["dns"].toObject()["setting"], c.setting) << c.name;
    // Indexing the temporary object yields null for a missing key too, so the comparison above
    // can't tell the two apart; presence needs its own check.
    EXPECT_TRUE(o["dns"].toObject().contains("setting")) << c.name;
  }
}

// The current host comes first, then the backups in their order. applyStoredSettings appends
// without looking for duplicates, so a second run on the same Config turns 3 entries into 6.
TEST(EngineConfigTest, ApiHostsBecomeWhiteHostsEachRun) {
  TestContext t;
  t.ctx.globals.currentHost = "https://h";
  t.ctx.globals.backupHosts = {"https://b1", "https://b2"};
  Config config;
  EXPECT_FALSE(parsed(config.toJson())["acl"].toObject().contains("white_host"));
  WindowsRunMode mode{};
  applyStoredSettings(t.ctx, config, mode);
  EXPECT_EQ(parsed(config.toJson())["acl"].toObject()["white_host"].toVariant().toStringList(),
            (QStringList{"https://h", "https://b1", "https://b2"}));
  applyStoredSettings(t.ctx, config, mode);
  EXPECT_EQ(config.acl.white_host->size(), 6);
}

// The loop takes every member through its text and its code and back, so a new member needs an
// entry in both directions.
TEST(EngineConfigTest, ProxyModeCodes) {
  EXPECT_EQ(codeOf(ProxyMode::GLOBAL_PROXY), 0);
  EXPECT_EQ(codeOf(ProxyMode::AUTO_WHITE), 1);
  EXPECT_EQ(codeOf(ProxyMode::AUTO_DNS), 3);
  EXPECT_EQ(codeOf(ProxyMode::DIRECT), 4);
  EXPECT_FALSE(proxyModeFromCode(2));
  for (auto m : {ProxyMode::GLOBAL_PROXY, ProxyMode::AUTO_WHITE, ProxyMode::AUTO_DNS, ProxyMode::DIRECT}) {
    EXPECT_EQ(proxyModeFromPref(prefTextOf(m)), m);
    EXPECT_EQ(proxyModeFromCode(codeOf(m)), m);
  }
  EXPECT_EQ(toString(ProxyMode::AUTO_DNS), "ProxyMode.AUTO_DNS");
  EXPECT_EQ(toString(WindowsRunMode::Tun), "WindowsRunMode.Tun");
}

// Only the start of the text is fixed, up to the device's "did"; later device fields may change
// without breaking this.
TEST(EngineConfigTest, EnvironmentRecordKeysInOrder) {
  SurfaceEnvInput env;
  env.host = "https://h";
  env.rpath = "/g";
  env.token = "sec";
  env.uid = 7;
  env.flow = 10;
  env.pflow = 2;
  env.device.did = "d";
  env.device.platform = FPlatform::MACOS;
  const QByteArray json = surfaceEnvJson(env);
  EXPECT_TRUE(json.startsWith(
      R"({"host":"https://h","rpath":"/g","token":"sec","user":{"uid":7,"flow":10,"pflow":2},"device":{"did":"d")"));
  // The record must also come back byte for byte from the cipher.
  EXPECT_EQ(decryptBytes(encryptBytes(json)), json);
}

}  // namespace
}  // namespace zorvik::app
