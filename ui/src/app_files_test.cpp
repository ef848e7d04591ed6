/*
 * Checks the container files and the settings loading built on them, against a temporary folder
 * and a local fake service. The simple tests call the path, digest and provisioning functions
 * directly; the others run coroutines to their end and then compare three things: the files on
 * disk, the requests the service logged and the calls the bridge received. Each test builds its
 * own context, so no files or logs carry over between tests. Within a test the steps often build
 * on files left by the earlier ones, so their order matters.
 */
#include "ui/src/app_files.hpp"

#include "tools/fake-service/fake_service.hpp"
#include "ui/src/payload_cipher.hpp"
#include "ui/src/site_settings.hpp"
#include "ui/src/test_support.hpp"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace zorvik::app {
namespace {

using fake::envelope;
using fake::ScriptedReply;
using testing::run;
using testing::ServiceContext;
using testing::TestContext;

// Gives empty bytes for a file that cannot be opened, so a missing file looks like an empty one.
// Tests that need the difference check for existence or for non-empty content as well.
QByteArray read_file(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The fatal assertion leaves only this helper, not the test that called it; it also requires the
// helper to return void.
void write_file(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

// Hashes the bytes in memory, without fileMd5, so the expected digests do not depend on the
// function under test. The hex digits are lower case.
QString md5_hex(const QByteArray& bytes) {
  return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

TEST(ProvisionRuleFilesTest, CreatesMissingFilesAndLeavesOthersAlone) {
  TestContext t;
  const QString acl = t.group.dir.path() + "/acl/";
  // A rule of the user's own, present before the first run, must outlive provisioning.
  write_file(acl + "acl_manual.conf", "[Rule]\nDOMAIN-SUFFIX,mine.test,PROXY\n");
  ASSERT_TRUE(provisionRuleFiles(t.ctx, QStringLiteral(ZORVIK_APP_ASSETS)));
  EXPECT_EQ(read_file(acl + "acl_manual.conf"), QByteArray("[Rule]\nDOMAIN-SUFFIX,mine.test,PROXY\n"));
  for (const char* name : {"acl_default.conf", "acl_auto_white.conf", "geoip-cn-private.mmdb"}) {
    const QByteArray asset = read_file(QStringLiteral(ZORVIK_APP_ASSETS) + name);
    // Without this check a missing asset and a missing copy would both read as empty and compare
    // equal.
    ASSERT_FALSE(asset.isEmpty()) << name;
    EXPECT_EQ(read_file(acl + name), asset) << name;
  }

  // A second launch changes nothing, edited files included.
  write_file(acl + "acl_default.conf", "edited");
  // The edited file must stay while the deleted one comes back as the bare "[Rule]" header, which
  // shows that each file is judged by itself.
  QFile::remove(acl + "acl_manual.conf");
  ASSERT_TRUE(provisionRuleFiles(t.ctx, QStringLiteral(ZORVIK_APP_ASSETS)));
  EXPECT_EQ(read_file(acl + "acl_default.conf"), QByteArray("edited"));
  EXPECT_EQ(read_file(acl + "acl_manual.conf"), QByteArray("[Rule]"));
  // Only the four files: no temporary file left behind.
  EXPECT_EQ(QDir(acl).entryList(QDir::Files).size(), 4);
}

TEST(ProvisionRuleFilesTest, FailsWithoutAssetsOrContainer) {
  TestContext t;
  // The container exists here and only the assets are absent, so the failure comes from opening
  // the first asset. The pointer is cleared afterwards to test the other cause.
  EXPECT_FALSE(provisionRuleFiles(t.ctx, t.group.dir.path() + "/no-assets/"));
  t.ctx.plugins.app_group_directory = nullptr;
  EXPECT_FALSE(provisionRuleFiles(t.ctx, QStringLiteral(ZORVIK_APP_ASSETS)));
  EXPECT_FALSE(aclDirectory(t.ctx).has_value());
}

TEST(SysConfPathTest, TakesOnlyPlainVersionNames) {
  TestContext t;
  const QString conf = t.group.dir.path() + "/conf/";
  EXPECT_EQ(sysConfPath(t.ctx, "7"), conf + "sys_conf_7.conf");
  EXPECT_EQ(sysConfPath(t.ctx, "1.2.3-rc_1"), conf + "sys_conf_1.2.3-rc_1.conf");
  // "x..y" consists of allowed characters and fails only on its double dot; the empty name fails
  // on the minimum length, and "é" on the ASCII-only set.
  for (const char* bad : {"", "../x", "..", "a/b", "a\\b", "v 1", "x..y", "é"}) {
    EXPECT_FALSE(sysConfPath(t.ctx, QString::fromUtf8(bad)).has_value()) << bad;
  }
  // The two sides of the length limit: 65 characters are refused and 64 are taken.
  EXPECT_FALSE(sysConfPath(t.ctx, QString(65, QLatin1Char('a'))).has_value());
  EXPECT_TRUE(sysConfPath(t.ctx, QString(64, QLatin1Char('a'))).has_value());
}

TEST(PlatformAclNeedsSyncTest, ComparesTheDigestExactly) {
  TestContext t;
  const QByteArray content = "[Rule]\nDOMAIN-SUFFIX,x.test,PROXY\n";
  const QString digest = md5_hex(content);
  // An empty digest wins over the missing file: there is nothing to compare with, so no sync is
  // asked for.
  EXPECT_FALSE(platformAclNeedsSync(t.ctx, ""));
  EXPECT_TRUE(platformAclNeedsSync(t.ctx, digest));  // no file yet
  write_file(t.group.dir.path() + "/acl/acl_platform.conf", content);
  EXPECT_EQ(fileMd5(t.group.dir.path() + "/acl/acl_platform.conf"), digest);
  EXPECT_FALSE(platformAclNeedsSync(t.ctx, digest));
  // Here the comparison is case-sensitive, unlike the check after a download, so the same digest
  // in capitals counts as different.
  EXPECT_TRUE(platformAclNeedsSync(t.ctx, digest.toUpper()));
  EXPECT_TRUE(platformAclNeedsSync(t.ctx, md5_hex("other")));
  EXPECT_FALSE(fileMd5(t.group.dir.path() + "/none").has_value());
}

// Runs one table through the whole sync. Each case starts with an old rule file in a new context,
// so a failure must leave exactly that content and a success must replace it.
TEST(SyncPlatformAclTest, ReplacesTheFileOnlyWithAVerifiedDownload) {
  const QByteArray old_content = "[Rule]\nold\n";
  const QByteArray new_content = "[Rule]\nDOMAIN-SUFFIX,new.test,PROXY\n";
  struct Case {
    const char* name;
    int status;
    QByteArray served;
    QString md5;
    bool ok;
  };
  // The cut body is 10 of 36 bytes, sent with the digest of the whole, so only the digest can
  // expose it. The 404 and 500 cases serve the right body with the right digest, so only their
  // status can refuse them.
  const Case cases[] = {
      {"200 with its digest", 200, new_content, md5_hex(new_content), true},
      {"digest in upper case", 200, new_content, md5_hex(new_content).toUpper(), true},
      {"206 with its digest", 206, new_content, md5_hex(new_content), true},
      {"206 cut short", 206, new_content.left(10), md5_hex(new_content), false},
      {"200 with another digest", 200, new_content, md5_hex("something else"), false},
      {"404", 404, new_content, md5_hex(new_content), false},
      {"500", 500, new_content, md5_hex(new_content), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceContext s;
    const QString file = s.group.dir.path() + "/acl/acl_platform.conf";
    write_file(file, old_content);
    s.service.set_static_file("/files/acl_platform.conf", c.served, c.status);
    const auto r = run(syncPlatformAcl(s.ctx, s.service.origin(0) + "/files/acl_platform.conf",
                                       c.md5));
    // The outer value comes from run and the inner Outcome from the sync, so r has to be checked
    // before r->ok() is read.
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->ok(), c.ok);
    EXPECT_EQ(read_file(file), c.ok ? new_content : old_content);
    // The host hears of the file once after a success and not at all after a failure.
    EXPECT_EQ(s.bridge.count("mark_acl_platform"), c.ok ? 1 : 0);
    // One file in the folder means that the temporary file is gone, whether it was renamed or
    // discarded.
    EXPECT_EQ(QDir(s.group.dir.path() + "/acl").entryList(QDir::Files).size(), 1);
    // A plain download: no enciphered body, no client certificate asked.
    ASSERT_EQ(s.service.requests("/files/acl_platform.conf").size(), 1u);
    EXPECT_EQ(s.service.requests("/files/acl_platform.conf")[0].method, QStringLiteral("GET"));
  }
}

TEST(SyncPlatformAclTest, RefusesACertificateThePlatformDoesNotTrust) {
  ServiceContext s;
  const QByteArray content = "[Rule]\n";
  s.service.set_static_file("/files/acl_platform.conf", content);
  // Pins belong to the REST client only.
  s.ctx.globals.certificatePins = {certificateMd5(s.service.self_signed_certificate())};
  const auto r = run(syncPlatformAcl(
      s.ctx, s.service.self_signed_origin() + "/files/acl_platform.conf", md5_hex(content)));
  ASSERT_TRUE(r.has_value());
  // Has to be fatal, since the next line reads the error of an Outcome that must hold one.
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error(), BException::netErr);
  // No rule file existed before, so a refused connection must not leave even an empty one.
  EXPECT_FALSE(QFileInfo::exists(s.group.dir.path() + "/acl/acl_platform.conf"));
}

// Starts from the fake service's default settings and points "acl" at the given file. The filled
// "backup" and "version" sections give the comparison of whole records more than defaults to work
// on.
QJsonObject settings_with_acl(const QString& url, const QString& md5) {
  QJsonObject o = fake::default_site_settings().toObject();
  o.insert("acl", QJsonObject{{"url", url}, {"md5", md5}});
  o.insert("backup", QJsonArray{"https://b1.test", "https://b2.test"});
  o.insert("version", QJsonObject{{"os", "macos"}, {"version", "2.0.0"}, {"note", "n"},
                                  {"url", "https://dl.test"}, {"md5", "m"}});
  return o;
}

// Walks through a cache hit, a miss and a second hit in one context. The last step relies on the
// cache file that the miss wrote.
TEST(LoadSystemConfTest, UsesTheCacheOfTheSameVersion) {
  ServiceContext s;
  const QByteArray acl = "[Rule]\nDOMAIN-SUFFIX,p.test,PROXY\n";
  s.service.set_static_file("/files/acl_platform.conf", acl);
  const auto served = settings_with_acl(s.service.origin(0) + "/files/acl_platform.conf",
                                        md5_hex(acl));
  s.service.set_site_settings(served);
  // Resolving leads back to the fake service itself, so the settings request lands in its log.
  s.service.set_resolve_list({s.service.origin(0)});

  // Version 7 is cached: no request at all.
  AppInfo cached = AppInfo::initial();
  // A value that marks the cached record: finding it in held later shows that the settings came
  // from the cache file.
  cached.sys.email = QStringLiteral("cached@x.test");
  cached.backup = {"https://c1.test"};
  write_file(s.group.dir.path() + "/conf/sys_conf_7.conf", encryptBytes(cached.toJson()));
  AppInfo held = AppInfo::initial();
  DnsPair dns;
  EXPECT_EQ(run(loadSystemConf(s.ctx, held, dns, 1001, "7")), true);
  EXPECT_TRUE(s.service.requests().empty());
  EXPECT_EQ(held.sys.email, QStringLiteral("cached@x.test"));
  EXPECT_EQ(dns, cached.dns);
  // The backup hosts are stored enciphered. Comparing them with a new encryptText result works
  // because the same text gives the same output.
  EXPECT_EQ(s.prefs.value(pref::backup_hosts).toStringList(),
            QStringList{encryptText("https://c1.test")});

  // Version 8 is not: resolve, request, cache, fetch the rule file.
  EXPECT_EQ(run(loadSystemConf(s.ctx, held, dns, 1001, "8")), true);
  ASSERT_EQ(s.service.requests("/api_v2/settings/site").size(), 1u);
  const auto body = s.service.requests("/api_v2/settings/site")[0].body;
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->toObject().value("uid").toInt(), 1001);
  EXPECT_EQ(s.service.requests("/domain/resolve").size(), 1u);
  // The expected record is parsed from the same JSON that the service sends, so defaults are
  // filled in alike on both sides.
  const auto fresh = AppInfo::fromJson(served);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(held, *fresh);
  // The cache on disk is enciphered, so it is deciphered and parsed before it is compared with the
  // fresh record.
  const auto cache = decryptBytes(read_file(s.group.dir.path() + "/conf/sys_conf_8.conf"));
  ASSERT_TRUE(cache.has_value());
  EXPECT_EQ(AppInfo::fromJson(QJsonDocument::fromJson(*cache).object()), fresh);
  EXPECT_EQ(read_file(s.group.dir.path() + "/acl/acl_platform.conf"), acl);
  EXPECT_EQ(s.bridge.count("mark_acl_platform"), 1);

  // The same version again: from the cache, and the rule file is not fetched.
  s.service.clear_log();
  EXPECT_EQ(run(loadSystemConf(s.ctx, held, dns, 1001, "8")), true);
  EXPECT_TRUE(s.service.requests().empty());
}

// Each step asks for a version of its own, 3 to 6, so none can be answered from a cache that an
// earlier step touched.
TEST(LoadSystemConfTest, FailuresKeepTheSettingsAndDropTheCache) {
  ServiceContext s;
  s.service.set_resolve_list({s.service.origin(0)});
  const AppInfo before = AppInfo::initial();

  // A cache that does not decipher is removed and nothing is requested.
  write_file(s.group.dir.path() + "/conf/sys_conf_3.conf", "garbage");
  AppInfo held = before;
  DnsPair dns;
  EXPECT_EQ(run(loadSystemConf(s.ctx, held, dns, 1, "3")), false);
  EXPECT_EQ(held, before);
  EXPECT_FALSE(QFileInfo::exists(s.group.dir.path() + "/conf/sys_conf_3.conf"));

  // An error reply changes nothing and caches nothing.
  s.service.script("/api_v2/settings/site", ScriptedReply{200, envelope(1005, "no")});
  EXPECT_EQ(run(loadSystemConf(s.ctx, held, dns, 1, "4")), false);
  EXPECT_EQ(held, before);
  EXPECT_FALSE(QFileInfo::exists(s.group.dir.path() + "/conf/sys_conf_4.conf"));

  // A reply without "sys" is invalid.
  QJsonObject no_sys = fake::default_site_settings().toObject();
  no_sys.remove("sys");
  s.service.script("/api_v2/settings/site", ScriptedReply{200, envelope(0, "ok", no_sys)});
  EXPECT_EQ(run(loadSystemConf(s.ctx, held, dns, 1, "5")), false);
  EXPECT_EQ(held, before);

  // A failed rule-file download keeps the old rule file and drops the new
  // cache, so that the next session tries again.
  const QString acl_file = s.group.dir.path() + "/acl/acl_platform.conf";
  // The old file's digest differs from the announced one, that of "new", so a download is due, and
  // the 404 makes it fail.
  write_file(acl_file, "old");
  s.service.set_static_file("/files/acl_platform.conf", "gone", 404);
  s.service.set_site_settings(settings_with_acl(s.service.origin(0) + "/files/acl_platform.conf",
                                                md5_hex("new")));
  EXPECT_EQ(run(loadSystemConf(s.ctx, held, dns, 1, "6")), false);
  EXPECT_EQ(read_file(acl_file), QByteArray("old"));
  EXPECT_FALSE(QFileInfo::exists(s.group.dir.path() + "/conf/sys_conf_6.conf"));
  // Counts over the whole test: none of the four failed loads may announce a rule file.
  EXPECT_EQ(s.bridge.count("mark_acl_platform"), 0);
}

TEST(LoadSystemConfTest, AnUnsafeVersionIsNeverAPath) {
  ServiceContext s;
  s.service.set_resolve_list({s.service.origin(0)});
  AppInfo held = AppInfo::initial();
  DnsPair dns;
  // The load succeeds although this version has no cache path: the settings are requested and
  // used, just not stored.
  EXPECT_EQ(run(loadSystemConf(s.ctx, held, dns, 1, "../x")), true);
  EXPECT_EQ(held.sys.email, QStringLiteral("help@fake.test"));
  EXPECT_EQ(s.service.requests("/api_v2/settings/site").size(), 1u);
  // Nothing written anywhere but the folders App owns.
  QStringList files;
  // Searches the container with its subfolders, so a file written under an unexpected name would
  // be found as well.
  QDirIterator it(s.group.dir.path(), QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) files << it.next();
  EXPECT_TRUE(files.isEmpty()) << files.join(',').toStdString();
  EXPECT_FALSE(QFileInfo::exists(s.group.dir.path() + "/x.conf"));
}

// Only "sys" is required. An absent section takes its defaults, but one that is present has to be
// complete and of the right types, and merging follows its own rule for "version".
TEST(AppInfoTest, ReadsSectionsWithTheirDefaultsAndWritesThemInOrder) {
  const auto minimal = AppInfo::fromJson(QJsonObject{
      {"sys", QJsonObject{{"email", "e"}, {"telegram", "t"}, {"web_side", "w"}}}});
  ASSERT_TRUE(minimal.has_value());
  EXPECT_EQ(minimal->control, AppInfo::Control{});
  EXPECT_TRUE(minimal->control.ios_pay);
  EXPECT_FALSE(minimal->version.has_value());
  EXPECT_TRUE(minimal->acl.url.isEmpty());
  EXPECT_EQ(minimal->dns, defaultDnsPair());
  // Comparing the raw text fixes the order of the keys, which parsed JSON would hide. A missing
  // version is written as null; the text after "acl" is not compared.
  EXPECT_TRUE(minimal->toJson().startsWith(
      R"({"sys":{"email":"e","telegram":"t","web_side":"w"},"control":{"special_node_null_notice":false,"ios_pay":true,"risk_notify":false},"version":null,"backup":[],"acl":)"));

  const QJsonObject sys{{"email", "e"}, {"telegram", "t"}, {"web_side", "w"}};
  // Each record has one defect: no "sys", "sys" without "web_side", an incomplete "control", an
  // incomplete "version", a number among the backup hosts, and a number for the "secure" entry of
  // "dns".
  const QJsonObject invalid[] = {
      QJsonObject{},
      QJsonObject{{"sys", QJsonObject{{"email", "e"}, {"telegram", "t"}}}},
      QJsonObject{{"sys", sys}, {"control", QJsonObject{{"ios_pay", true}}}},
      QJsonObject{{"sys", sys}, {"version", QJsonObject{{"os", "m"}}}},
      QJsonObject{{"sys", sys}, {"backup", QJsonArray{1}}},
      QJsonObject{{"sys", sys}, {"dns", QJsonObject{{"secure", 1}, {"bare", "b"}}}},
  };
  for (const auto& o : invalid) {
    EXPECT_FALSE(AppInfo::fromJson(o).has_value())
        << QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
  }

  // Merging keeps a held version section when the new record has none.
  AppInfo held = AppInfo::initial();
  held.version = AppInfo::Version{"macos", "1.0", "n", "u", "m", ""};
  // The minimal record has no version, so "1.0" stays, while its "sys" section replaces the held
  // one and the email becomes "e".
  held.merge(*minimal);
  ASSERT_TRUE(held.version.has_value());
  EXPECT_EQ(held.version->version, QStringLiteral("1.0"));
  EXPECT_EQ(held.sys.email, QStringLiteral("e"));
}

}  // namespace
}  // namespace zorvik::app
