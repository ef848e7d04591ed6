/*
 * Checks where the device id comes from, what is left in the secret store and the log file
 * afterwards, and where that file lies. Each table case starts from its own temporary folder and
 * in-memory store, so no id carries over. The last test turns to the file-based secret store and
 * looks at replacing items, item paths and permissions.
 */
#include "macos/Runner/flogger.hpp"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace zorvik {
namespace {

// The marker for a file that cannot be opened lets a case expect that no file was created.
QByteArray read_all(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

void write_all(const QString& path, const QByteArray& data) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(data);
}

// Both ends are anchored, so an id with anything before or after the 32 digits does not pass.
bool is_new_id(const QString& id) {
  static const QRegularExpression form("^log[0-9A-F]{32}$");
  return form.match(id).hasMatch();
}

TEST(FLoggerTest, DeviceIdSources) {
  // The item and file contents below cover each step of the search: a usable item stops it, an
  // unusable one leads to the file, and an unusable file leads to a new id. The explicit lengths
  // count the raw bytes, such as 10 + 1 + 1 = 12 for the prefix, the invalid byte and the newline.
  const QByteArray old_id = "logAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  struct Case {
    const char* name;
    std::optional<QByteArray> keychain;  // item bytes
    std::optional<QByteArray> file;      // log file content
    const char* expect_id;               // nullptr: a new id
    const char* expect_file;             // nullptr: "log_begin:<new id>\n" + the rest
  };
  const std::vector<Case> cases = {
      {"keychain wins, file untouched", QByteArray("kc-id"), QByteArray("log_begin:file-id\nx"),
       "kc-id", "log_begin:file-id\nx"},
      {"keychain only", QByteArray("kc-id"), std::nullopt, "kc-id", "<missing>"},
      {"file only, id copied", std::nullopt, QByteArray("log_begin:file-id\nmore\n"), "file-id",
       "log_begin:file-id\nmore\n"},
      {"file line without trailing newline", std::nullopt, QByteArray("log_begin:f2"), "f2",
       "log_begin:f2"},
      {"keychain bytes not UTF-8 fall back to file", QByteArray("\xff\xfe", 2),
       QByteArray("log_begin:file-id\n"), "file-id", "log_begin:file-id\n"},
      {"empty keychain item reads as none", QByteArray(), QByteArray("log_begin:f3\n"), "f3",
       "log_begin:f3\n"},
      {"neither: new id", std::nullopt, std::nullopt, nullptr, nullptr},
      {"first line of another form", std::nullopt, QByteArray("hello world, a long first line\n"),
       nullptr, nullptr},
      {"bare prefix holds no id", std::nullopt, QByteArray("log_begin:\n"), nullptr, nullptr},
      {"file not UTF-8", std::nullopt, QByteArray("log_begin:\xff\n", 12), nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    const QString path = dir.filePath("Logs/zorvik.log");
    platform::MemorySecretStore store;
    // The service and key are spelled out instead of taken from the constants, so renaming either
    // constant, which would orphan stored ids, fails here.
    if (c.keychain) store.put("com.apple.qxlog", "kid", *c.keychain);
    // Without file content the "Logs" folder does not exist either, and the logger has to create
    // it.
    if (c.file) write_all(path, *c.file);

    FLogger logger(store, path);
    const QString id = logger.readOrGenerateUid();
    if (c.expect_id != nullptr) {
      EXPECT_EQ(id, QString(c.expect_id));
    } else {
      EXPECT_TRUE(is_new_id(id)) << id.toStdString();
      EXPECT_EQ(id.size(), 35);
    }
    const QByteArray file = read_all(path);
    if (c.expect_file != nullptr) {
      EXPECT_EQ(file, QByteArray(c.expect_file));
    } else {
      // Written at offset 0 over what was there, nothing truncated.
      const QByteArray line = "log_begin:" + id.toUtf8() + "\n";
      // A new line takes 10 + 35 + 1 = 46 bytes. The "hello world" content has 31, so it is
      // covered completely and mid() gives nothing to add.
      const QByteArray before = c.file.value_or(QByteArray());
      EXPECT_EQ(file, line + before.mid(line.size()));
    }
    // Whatever the source, the secret store holds the id afterwards.
    EXPECT_EQ(store.load("com.apple.qxlog", "kid"), c.keychain && !c.keychain->isEmpty() &&
                                                            c.expect_id == QString(*c.keychain)
                                                        ? c.keychain
                                                        : std::optional(id.toUtf8()));
    // And a second call gives the same id.
    EXPECT_EQ(logger.readOrGenerateUid(), id);
  }
}

TEST(FLoggerTest, StableIdWhenNothingCanBeStored) {
  QTemporaryDir dir;
  // A directory where the file should be: the write fails.
  const QString path = dir.filePath("zorvik.log");
  // The path exists but cannot be opened as a file, so reading yields no id and storing returns
  // early. With failing saves as well, the id is kept nowhere.
  ASSERT_TRUE(QDir().mkpath(path));
  platform::MemorySecretStore store;
  store.set_fail_saves(true);
  FLogger logger(store, path);
  const QString id = logger.readOrGenerateUid();
  EXPECT_TRUE(is_new_id(id));
  // Only the length is compared, because the second call finds nothing stored and generates an id
  // again.
  EXPECT_EQ(logger.readOrGenerateUid().size(), 35);
}

TEST(FLoggerTest, LogFileLocation) {
  EXPECT_EQ(FLogger::log_file_for(QString("/home/u/.local/share/zorvik")),
            "/home/u/.local/share/zorvik/Logs/zorvik.log");
  EXPECT_EQ(FLogger::log_file_for(std::nullopt), QDir::tempPath() + "/zorvik.log");
  // A null string takes the same branch as no folder at all.
  EXPECT_EQ(FLogger::log_file_for(QString()), QDir::tempPath() + "/zorvik.log");
}

TEST(FileSecretStoreTest, ItemsRoundTripPrivately) {
  QTemporaryDir dir;
  platform::FileSecretStore store(dir.filePath("secrets"));
  // An item that was never saved reads as none, not as empty data.
  EXPECT_FALSE(store.load("com.apple.qxlog", "kid").has_value());
  ASSERT_TRUE(store.save("com.apple.qxlog", "../kid", "first"));
  ASSERT_TRUE(store.save("com.apple.qxlog", "../kid", "second"));
  EXPECT_EQ(store.load("com.apple.qxlog", "../kid"), QByteArray("second"));
  // The same key under another service is a separate item.
  EXPECT_FALSE(store.load("other", "../kid").has_value());
  // A key with ".." in it must not lead out of the store's folder, nor appear as such in the file
  // name.
  const QString item = store.item_path("com.apple.qxlog", "../kid");
  EXPECT_TRUE(item.startsWith(dir.filePath("secrets") + "/"));
  EXPECT_FALSE(item.contains(".."));
  // Once reading and writing by the owner are masked out no bit may remain: no execute bit, and
  // nothing for group or others.
  EXPECT_EQ(QFile::permissions(item) & 0x0FFF & ~(QFile::ReadUser | QFile::WriteUser) &
                ~(QFile::ReadOwner | QFile::WriteOwner),
            QFileDevice::Permissions());
}

}  // namespace
}  // namespace zorvik
