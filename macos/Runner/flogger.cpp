/*
 * Finds or creates the device id and keeps it in two places. readOrGenerateUid asks the secret
 * store first, then the first line of the log file, and makes a new id only when both fail. An id
 * found in the file is copied to the store, and a new one is written to both.
 */
#include "macos/Runner/flogger.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QUuid>

namespace zorvik {
namespace {

// Stateless makes a sequence cut off at the end of the input an error too, instead of leaving it
// pending for a next call.
std::optional<QString> decode_utf8(const QByteArray& bytes) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = decoder.decode(bytes);
  if (decoder.hasError()) return std::nullopt;
  return text;
}

}  // namespace

std::optional<QByteArray> KeychainHelper::loadData(const QString& key) {
  auto data = store_.load(service, key);
  // An empty item counts as none, so that readOrGenerateUid goes on to the file instead of
  // returning an empty id.
  if (!data || data->isEmpty()) return std::nullopt;
  return data;
}

bool KeychainHelper::save(const QString& key, const QByteArray& data) {
  return store_.save(service, key, data);
}

FLogger::FLogger(platform::SecretStore& store, QString log_file_path)
    : keychain_(store), log_file_(std::move(log_file_path)) {}

FLogger& FLogger::shared() {
  // The logger holds a reference to the store, so the store is created first and, as statics go in
  // reverse order, destroyed last.
  static auto store = platform::make_secret_store();
  static FLogger logger(*store, log_file_for(user_library_dir()));
  return logger;
}

std::optional<QString> FLogger::user_library_dir() {
  const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  if (data.isEmpty()) return std::nullopt;
  return data + QStringLiteral("/zorvik");
}

QString FLogger::log_file_for(const std::optional<QString>& library_dir) {
  // Without the check for an empty string the path would become "/Logs/zorvik.log", at the root of
  // the file system.
  if (!library_dir || library_dir->isEmpty()) return QDir::tempPath() + "/zorvik.log";
  return *library_dir + "/Logs/zorvik.log";
}

QString FLogger::new_device_id() {
  // 36 characters without braces, less 4 hyphens, leave 32 digits; with "log" in front the id has
  // 35.
  QString hex = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
  hex.remove(QLatin1Char('-'));
  return QStringLiteral("log") + hex;
}

// An item that is not UTF-8 falls through to the file and is overwritten by the save below. Failed
// writes are not reported: the id is returned all the same, but a later call can then give another
// one.
QString FLogger::readOrGenerateUid() {
  if (auto data = keychain_.loadData(id_key)) {
    if (auto id = decode_utf8(*data)) return *id;
  }
  QString id;
  if (auto from_file = readUUIDFromFile()) {
    id = *from_file;
  } else {
    id = new_device_id();
    storeDidToFile(id);
  }
  (void)keychain_.save(id_key, id.toUtf8());
  return id;
}

std::optional<QString> FLogger::readUUIDFromFile() const {
  QFile file(log_file_);
  if (!file.exists() || !file.open(QIODevice::ReadOnly)) return std::nullopt;
  // The whole file is decoded, so one invalid byte in a later line also makes the id unreadable.
  auto text = decode_utf8(file.readAll());
  if (!text) return std::nullopt;
  const QString first_line = text->section(QLatin1Char('\n'), 0, 0);
  if (!first_line.startsWith(QLatin1String(line_prefix))) return std::nullopt;
  QString id = first_line;
  id.remove(QLatin1String(line_prefix));
  // A bare prefix holds no id; an empty device id would identify nobody.
  if (id.isEmpty()) return std::nullopt;
  return id;
}

void FLogger::storeDidToFile(const QString& id) {
  const QByteArray line = (QLatin1String(line_prefix) + id + QLatin1Char('\n')).toUtf8();
  QDir().mkpath(QFileInfo(log_file_).absolutePath());
  QFile file(log_file_);
  // Over the bytes already there, without truncating: whatever followed the
  // first line stays.
  const auto mode = file.exists() ? QIODevice::ReadWrite : QIODevice::WriteOnly;
  // On failure nothing is written and the caller is not told.
  if (!file.open(mode)) return;
  file.seek(0);
  file.write(line);
}

}  // namespace zorvik
