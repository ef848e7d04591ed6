// The service's own copies of the rule files, in <state>/acl, which its
// engine reads (the engine's rule folder is <state>). The host pushes changed
// files; a copy is replaced only when the bytes that arrived have the size
// and the digest the host computed, and then atomically (a new file renamed
// over the old one), so a cut or damaged push never leaves a half file.
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace zorvik::tunnel {

class RuleCopies {
 public:
  explicit RuleCopies(QString state_dir);

  QString acl_dir() const;
  // The copy's size in bytes; 0 when it is missing.
  qint64 size(const QString& file_name) const;
  // Replaces the copy with `content` when it is `expected_size` bytes long
  // and its SHA-256 (lower-case hex) is `expected_digest`. The error text
  // otherwise; the old copy then stays.
  std::optional<QString> replace(const QString& file_name, const QByteArray& content,
                                 qint64 expected_size, const QString& expected_digest);
  // Copies into <state>/acl every regular file of `source_dir` that has no
  // copy yet and belongs to `owner_uid` (no links followed, files larger
  // than the rule-file limit skipped). Existing copies are never touched:
  // they change only through replace(). Returns how many were copied.
  int seed_from(const QString& source_dir, unsigned owner_uid);

 private:
  QString state_dir_;
};

}  // namespace zorvik::tunnel
