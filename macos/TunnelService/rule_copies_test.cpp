/*
 * Tests the rule copies against real temporary folders. The first test pushes good and damaged
 * content through replace() and checks both the returned error and the bytes left on disk. The
 * second prepares a source folder and an existing copy, then checks which files seed_from() takes.
 * Both compute digests or ownership from the running process, so no fixture files are needed.
 */
#include "macos/TunnelService/rule_copies.hpp"
#include "macos/TunnelService/tunnel_protocol.hpp"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

namespace zorvik::tunnel {
namespace {

QByteArray read_all(const QString& path) {
  QFile f(path);
  // The marker text tells a file that cannot be opened from one that is empty, so a lost copy
  // cannot pass as an empty one.
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

TEST(RuleCopies, ReplacesOnlyWhenSizeAndDigestMatch) {
  QTemporaryDir dir;
  RuleCopies copies(dir.path());
  const QByteArray old_rules = "[Rule]\nDOMAIN-SUFFIX,old.test,DIRECT\n";
  ASSERT_EQ(copies.replace("acl_manual.conf", old_rules, old_rules.size(), digest(old_rules)), std::nullopt);
  EXPECT_EQ(copies.size("acl_manual.conf"), old_rules.size());
  EXPECT_EQ(copies.size("acl_platform.conf"), 0);

  const QByteArray rules = "[Rule]\nDOMAIN-SUFFIX,\xe4\xbe\x8b.test,PROXY\n\"quoted\",x\n";
  struct Case {
    const char* name;
    QByteArray arrived;
    qint64 size;
    QString sha;
    bool replaced;
  };
  const Case cases[] = {
      {"cut short", rules.left(10), rules.size(), digest(rules), false},
      {"changed byte", QByteArray(rules).replace("PROXY", "DIREC"), rules.size(), digest(rules), false},
      {"wrong size given", rules, rules.size() + 1, digest(rules), false},
      {"upper-case digest", rules, rules.size(), digest(rules).toUpper(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from old_rules again; otherwise a case that replaced the file would decide
    // what the next one finds.
    QFile::remove(copies.acl_dir() + "/acl_manual.conf");
    ASSERT_EQ(copies.replace("acl_manual.conf", old_rules, old_rules.size(), digest(old_rules)), std::nullopt);
    const auto err = copies.replace("acl_manual.conf", c.arrived, c.size, c.sha);
    EXPECT_EQ(!err.has_value(), c.replaced);
    EXPECT_EQ(read_all(copies.acl_dir() + "/acl_manual.conf"), c.replaced ? rules : old_rules);
  }
  EXPECT_TRUE(copies.replace("../escape.conf", rules, rules.size(), digest(rules)).has_value());
  // One byte over the limit, with matching size and digest, so the length check alone must refuse
  // it.
  const QByteArray huge(max_rule_file + 1, 'x');
  EXPECT_TRUE(copies.replace("acl_platform.conf", huge, huge.size(), digest(huge)).has_value());
  EXPECT_EQ(copies.size("acl_platform.conf"), 0);
}

TEST(RuleCopies, SeedsMissingCopiesFromTheCallersFolderOnly) {
  QTemporaryDir state, source;
  RuleCopies copies(state.path());
  auto put = [](const QString& path, const QByteArray& data) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
  };
  put(source.filePath("acl_main.conf"), "main");
  put(source.filePath("acl_manual.conf"), "host manual");
  ASSERT_TRUE(QFile::link("/etc/hostname", source.filePath("linked.conf")));
  QDir().mkpath(copies.acl_dir());
  put(copies.acl_dir() + "/acl_manual.conf", "service manual");

  // Of three names only acl_main.conf counts: acl_manual.conf already has a copy and linked.conf
  // is a link.
  EXPECT_EQ(copies.seed_from(source.path(), ::geteuid()), 1);
  EXPECT_EQ(read_all(copies.acl_dir() + "/acl_main.conf"), "main");
  // An existing copy changes only through a checked replace.
  EXPECT_EQ(read_all(copies.acl_dir() + "/acl_manual.conf"), "service manual");
  EXPECT_FALSE(QFile::exists(copies.acl_dir() + "/linked.conf"));
  // Files of another user are not taken.
  QFile::remove(copies.acl_dir() + "/acl_main.conf");
  // With its copy removed, acl_main.conf would be taken again, so the 0 comes from the owner check
  // and not from an existing copy.
  EXPECT_EQ(copies.seed_from(source.path(), ::geteuid() + 4242), 0);
}

}  // namespace
}  // namespace zorvik::tunnel
