// The desktop's own proxy settings: GNOME's org.gnome.system.proxy through
// gsettings, and KDE's kioslaverc when the user has one. What was there
// before is written to a journal first and put back from it.
#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace zorvik::helper {

struct ProxyTarget {
  int http_port = 0;
  int socks_port = 0;
  QStringList ignore_list;
};

class DesktopProxy {
 public:
  // `journal` is the journal file; `kioslaverc` KDE's file (used only when it
  // exists); `gsettings` the gsettings program.
  DesktopProxy(QString journal, QString kioslaverc, QString gsettings = QStringLiteral("gsettings"));

  // Points the desktop at 127.0.0.1 with these ports. The settings found are
  // journalled first, unless a journal already holds earlier ones (those are
  // the user's, the current ones are ours). Empty on success, else the error.
  std::optional<QString> apply(const ProxyTarget& target);
  // Puts the journalled settings back and removes the journal. Without a
  // journal only a proxy that points at our ports is switched off.
  std::optional<QString> restore(const ProxyTarget& ours);

  bool has_journal() const;
  bool gnome_present() const;
  bool kde_present() const;

 private:
  std::optional<QString> gsettings_get(const QString& schema, const QString& key,
                                       QString& value) const;
  std::optional<QString> gsettings_set(const QString& schema, const QString& key,
                                       const QString& value) const;
  std::optional<QString> apply_gnome(const ProxyTarget& target) const;
  std::optional<QString> apply_kde(const ProxyTarget& target) const;
  std::optional<QString> write_journal(const QJsonObject& journal) const;

  QString journal_;
  QString kioslaverc_;
  QString gsettings_;
};

// The KDE default location of kioslaverc ($XDG_CONFIG_HOME or ~/.config).
QString default_kioslaverc();

// Reads and writes one group of an INI file line by line, keeping every other
// line as it was (KDE's group names hold spaces that QSettings would encode).
class IniGroup {
 public:
  IniGroup(QString path, QString group);
  bool load();  // false when the file cannot be read
  std::optional<QString> value(const QString& key) const;
  void set(const QString& key, const std::optional<QString>& value);  // none removes
  bool save() const;

 private:
  QString path_;
  QString group_;
  QStringList lines_;
};

}  // namespace zorvik::helper
