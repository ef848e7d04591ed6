// Stored preferences say whether they were stored.
#include "macos/Runner/linux_services.hpp"
#include "macos/Runner/platform/user_defaults.hpp"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace zorvik {
namespace {

TEST(StoredPreferencesTest, WritesReportWhetherTheyWereStored) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // A folder that cannot exist: its parent is a file (root included).
  QFile blocker(dir.filePath("file"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  struct Case {
    const char* name;
    QString path;
    bool stored;
  };
  // The folder "ok" does not exist yet, so the first case also needs the write to create it.
  const Case cases[] = {{"writable", dir.filePath("ok/prefs.ini"), true},
                        {"unwritable", dir.filePath("file/prefs.ini"), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsPreferences prefs(c.path);
    EXPECT_EQ(prefs.set_value("token", "abc"), c.stored);
    // QSettings keeps reporting its first error, so after the failed write remove on the same
    // object is false too.
    EXPECT_EQ(prefs.remove("token"), c.stored);
    // The suffix keeps this store in its own file but in the same folder, so the same outcome is
    // expected.
    platform::SettingsUserDefaults defaults(c.path + ".defaults");
    EXPECT_EQ(defaults.set_bool("sync_acl_manual", true), c.stored);
    if (c.stored) {
      SettingsPreferences again(c.path);
      EXPECT_TRUE(again.set_value("kept", 5));
      // set_value syncs before it returns, so a new object sees 5 while `again` is still alive.
      EXPECT_EQ(SettingsPreferences(c.path).value("kept").toInt(), 5);
    }
  }
}

}  // namespace
}  // namespace zorvik
