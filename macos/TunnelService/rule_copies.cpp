/*
 * Keeps rule files in an "acl" folder under the state folder and fills it in two ways. A push
 * through replace() overwrites a copy after its name, length, size and digest have passed;
 * seed_from() only fills gaps from a caller's folder, reading through read_owned(). Both write
 * through QSaveFile, so a reader sees either the old file or the complete new one. No state is
 * held but the folder path, so the disk is asked anew on each call.
 */
#include "macos/TunnelService/rule_copies.hpp"

#include "macos/TunnelService/tunnel_protocol.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zorvik::tunnel {
namespace {

// A plain file name: no folder part, nothing hidden.
bool plain_name(const QString& name) {
  // Names are joined to a folder path, so "../escape.conf" fails on the slash and ".." on its
  // leading dot.
  return !name.isEmpty() && !name.contains('/') && !name.startsWith('.') && name.size() < 256;
}

// Reads a file of `uid` without following links; none when it is not a
// regular file of that user or is too long.
std::optional<QByteArray> read_owned(const QString& path, unsigned uid) {
  // O_NONBLOCK keeps the open from hanging on a FIFO put in the folder; O_NOFOLLOW makes it fail
  // when the name itself is a link.
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  QByteArray data;
  // The checks ask the open descriptor, not the path, so they hold for the very file that is read
  // even if the name is swapped meanwhile.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == uid &&
            st.st_size <= max_rule_file;
  if (ok) {
    data.resize(static_cast<qsizetype>(st.st_size));
    qsizetype got = 0;
    while (got < data.size()) {
      const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += n;
    }
    // A file that shrank after fstat ends the loop early and is refused rather than copied short.
    ok = got == data.size();
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return data;
}

}  // namespace

RuleCopies::RuleCopies(QString state_dir) : state_dir_(std::move(state_dir)) {}

QString RuleCopies::acl_dir() const { return state_dir_ + "/acl"; }

qint64 RuleCopies::size(const QString& file_name) const {
  if (!plain_name(file_name)) return 0;
  const QFileInfo info(acl_dir() + "/" + file_name);
  return info.isFile() ? info.size() : 0;
}

std::optional<QString> RuleCopies::replace(const QString& file_name, const QByteArray& content,
                                           qint64 expected_size, const QString& expected_digest) {
  if (!plain_name(file_name)) return QStringLiteral("bad rule file name");
  if (content.size() > max_rule_file) return QStringLiteral("rule file too large");
  if (content.size() != expected_size) {
    return QStringLiteral("rule file size mismatch: %1 bytes arrived, %2 expected")
        .arg(content.size())
        .arg(expected_size);
  }
  // The caller's digest is lowered first because digest() yields lower-case hex; an upper-case one
  // therefore also matches.
  if (digest(content) != expected_digest.toLower()) return QStringLiteral("rule file digest mismatch");
  QDir().mkpath(acl_dir());
  QSaveFile f(acl_dir() + "/" + file_name);
  // Without a successful commit() the old copy stays, as QSaveFile writes to a temporary file
  // until then.
  if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size() || !f.commit()) {
    return QStringLiteral("cannot store the rule file: ") + f.errorString();
  }
  return std::nullopt;
}

int RuleCopies::seed_from(const QString& source_dir, unsigned owner_uid) {
  if (source_dir.isEmpty()) return 0;
  QDir().mkpath(acl_dir());
  int copied = 0;
  const auto names = QDir(source_dir).entryList(QDir::Files | QDir::NoDotAndDotDot | QDir::Hidden);
  for (const auto& name : names) {
    // The existence check comes before the read, so a file already copied costs no reading and is
    // not counted.
    if (!plain_name(name) || QFileInfo::exists(acl_dir() + "/" + name)) continue;
    const auto data = read_owned(source_dir + "/" + name, owner_uid);
    if (!data) continue;
    QSaveFile f(acl_dir() + "/" + name);
    if (f.open(QIODevice::WriteOnly) && f.write(*data) == data->size() && f.commit()) ++copied;
  }
  return copied;
}

}  // namespace zorvik::tunnel
