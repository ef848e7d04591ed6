/*
 * Switches the GNOME and KDE proxy settings to the local ports and back again. apply() detects
 * which desktops are present, records their current values in a JSON journal, and only then writes
 * new ones; restore() replays that journal and deletes it once everything went back. GNOME values
 * travel as GVariant text through the gsettings program, while KDE values are edited in place by
 * IniGroup, which must be loaded before it is changed and saved. Functions returning an optional
 * text use it for the error, so an empty result means success.
 */
#include "macos/ProxyHelper/desktop_proxy.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>

namespace zorvik::helper {
namespace {

// Applies to starting and to finishing separately, so one call can block the caller for nearly 10
// seconds before the process is killed.
constexpr int gsettings_limit_ms = 5000;
constexpr char base_schema[] = "org.gnome.system.proxy";
constexpr char kde_group[] = "Proxy Settings";
// Must cover each key apply_kde() writes: a key missing here would be changed but never
// journalled, and so never put back.
const QStringList kde_keys = {"ProxyType", "httpProxy", "httpsProxy", "socksProxy",
                              "NoProxyFor", "ReversedException"};

struct GnomeKey {
  const char* schema;
  const char* key;
};
// The same nine settings that apply_gnome() writes; extend both together, or restore() leaves the
// added one changed.
const GnomeKey gnome_keys[] = {
    {"org.gnome.system.proxy", "mode"},
    {"org.gnome.system.proxy", "ignore-hosts"},
    {"org.gnome.system.proxy", "use-same-proxy"},
    {"org.gnome.system.proxy.http", "host"},
    {"org.gnome.system.proxy.http", "port"},
    {"org.gnome.system.proxy.https", "host"},
    {"org.gnome.system.proxy.https", "port"},
    {"org.gnome.system.proxy.socks", "host"},
    {"org.gnome.system.proxy.socks", "port"},
};

// A GVariant text literal.
QString quoted(const QString& text) {
  // Backslashes are doubled first; in the other order, the ones added before quotes would be
  // doubled too. The text it's becomes 'it\'s'.
  QString out = text;
  out.replace("\\", "\\\\").replace("'", "\\'");
  return "'" + out + "'";
}

// Gives the text of a GVariant string array: localhost and ::1 become ['localhost', '::1'], and an
// empty list becomes [].
QString string_array(const QStringList& items) {
  QStringList q;
  for (const auto& i : items) q << quoted(i);
  return "[" + q.join(", ") + "]";
}

// The code stays -1 unless the program ran to a normal exit, so comparing it with 0 also covers a
// missing program, a timeout and a crash.
struct Run {
  int code = -1;
  QString out;
  QString err;
};

Run run(const QString& program, const QStringList& args) {
  QProcess p;
  p.start(program, args);
  Run r;
  if (!p.waitForStarted(gsettings_limit_ms)) {
    r.err = program + ": " + p.errorString();
    return r;
  }
  if (!p.waitForFinished(gsettings_limit_ms)) {
    p.kill();
    p.waitForFinished(1000);
    r.err = program + " did not finish in time";
    return r;
  }
  r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  // Trimming drops the newline gsettings prints after a value, so the text can be compared and
  // journalled as it is.
  r.out = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
  r.err = QString::fromUtf8(p.readAllStandardError()).trimmed();
  return r;
}

QString kde_proxy(const char* scheme, int port) {
  return QStringLiteral("%1://127.0.0.1 %2").arg(QLatin1String(scheme)).arg(port);
}

}  // namespace

QString default_kioslaverc() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/kioslaverc";
}

DesktopProxy::DesktopProxy(QString journal, QString kioslaverc, QString gsettings)
    : journal_(std::move(journal)), kioslaverc_(std::move(kioslaverc)),
      gsettings_(std::move(gsettings)) {}

bool DesktopProxy::has_journal() const { return QFileInfo::exists(journal_); }

// Lists the schema's keys as a probe: a missing gsettings program and a missing schema both fail
// it and count as no GNOME.
bool DesktopProxy::gnome_present() const {
  const Run r = run(gsettings_, {"list-keys", base_schema});
  return r.code == 0;
}

bool DesktopProxy::kde_present() const { return QFileInfo::exists(kioslaverc_); }

// Hands back the value as GVariant text, so strings keep their quotes and can go to
// gsettings_set() unchanged. On failure `value` is left as it was.
std::optional<QString> DesktopProxy::gsettings_get(const QString& schema, const QString& key,
                                                   QString& value) const {
  const Run r = run(gsettings_, {"get", schema, key});
  if (r.code != 0) return QStringLiteral("gsettings get %1 %2 failed: %3").arg(schema, key, r.err);
  value = r.out;
  return std::nullopt;
}

std::optional<QString> DesktopProxy::gsettings_set(const QString& schema, const QString& key,
                                                   const QString& value) const {
  const Run r = run(gsettings_, {"set", schema, key, value});
  if (r.code != 0) return QStringLiteral("gsettings set %1 %2 failed: %3").arg(schema, key, r.err);
  return std::nullopt;
}

// QSaveFile writes to a temporary file and replaces the journal only at commit(), so an
// interrupted write leaves no half journal. A failed write() also surfaces at commit().
std::optional<QString> DesktopProxy::write_journal(const QJsonObject& journal) const {
  if (!QDir().mkpath(QFileInfo(journal_).absolutePath())) {
    return QStringLiteral("cannot create the folder of ") + journal_;
  }
  QSaveFile file(journal_);
  if (!file.open(QIODevice::WriteOnly)) return "cannot write " + journal_ + ": " + file.errorString();
  file.write(QJsonDocument(journal).toJson(QJsonDocument::Compact));
  if (!file.commit()) return "cannot write " + journal_ + ": " + file.errorString();
  return std::nullopt;
}

std::optional<QString> DesktopProxy::apply(const ProxyTarget& target) {
  const bool gnome = gnome_present();
  const bool kde = kde_present();
  if (!gnome && !kde) return QStringLiteral("no desktop proxy settings found (gsettings or kioslaverc)");

  if (!has_journal()) {
    QJsonObject journal;
    if (gnome) {
      QJsonArray saved;
      for (const auto& k : gnome_keys) {
        QString value;
        // An unreadable value ends the whole call while nothing has been changed yet; going on
        // would leave a setting that cannot be put back.
        if (auto err = gsettings_get(k.schema, k.key, value)) return err;
        saved.append(QJsonObject{{"schema", k.schema}, {"key", k.key}, {"value", value}});
      }
      journal["gnome"] = saved;
    }
    if (kde) {
      IniGroup ini(kioslaverc_, kde_group);
      if (!ini.load()) return "cannot read " + kioslaverc_;
      QJsonObject saved;
      for (const auto& key : kde_keys) {
        const auto v = ini.value(key);
        // Null records that the key was absent, which restore() turns into removing it rather than
        // setting an empty text.
        saved[key] = v ? QJsonValue(*v) : QJsonValue(QJsonValue::Null);
      }
      journal["kde"] = saved;
    }
    // Nothing is changed before the journal is safely on disk.
    if (auto err = write_journal(journal)) return err;
  }
  // An error from here on leaves the journal in place, so a later restore() can undo whatever part
  // was already written.
  if (gnome) {
    if (auto err = apply_gnome(target)) return err;
  }
  if (kde) {
    if (auto err = apply_kde(target)) return err;
  }
  return std::nullopt;
}

std::optional<QString> DesktopProxy::apply_gnome(const ProxyTarget& t) const {
  const QString host = quoted("127.0.0.1");
  struct Set {
    const char* schema;
    const char* key;
    QString value;
  };
  const Set sets[] = {
      {"org.gnome.system.proxy.http", "host", host},
      {"org.gnome.system.proxy.http", "port", QString::number(t.http_port)},
      {"org.gnome.system.proxy.https", "host", host},
      {"org.gnome.system.proxy.https", "port", QString::number(t.http_port)},
      {"org.gnome.system.proxy.socks", "host", host},
      {"org.gnome.system.proxy.socks", "port", QString::number(t.socks_port)},
      {"org.gnome.system.proxy", "use-same-proxy", "false"},
      {"org.gnome.system.proxy", "ignore-hosts", string_array(t.ignore_list)},
      // Last: the desktop switches over once everything it points at is set.
      {"org.gnome.system.proxy", "mode", quoted("manual")},
  };
  // Stops at the first failure, so the mode entry at the end is reached only when the hosts, ports
  // and exceptions were all accepted.
  for (const auto& s : sets) {
    if (auto err = gsettings_set(s.schema, s.key, s.value)) return err;
  }
  return std::nullopt;
}

// Changes are collected in memory and written by one save(), so the file receives all six keys
// together or stays as it was.
std::optional<QString> DesktopProxy::apply_kde(const ProxyTarget& t) const {
  IniGroup ini(kioslaverc_, kde_group);
  if (!ini.load()) return "cannot read " + kioslaverc_;
  ini.set("httpProxy", kde_proxy("http", t.http_port));
  ini.set("httpsProxy", kde_proxy("http", t.http_port));
  ini.set("socksProxy", kde_proxy("socks", t.socks_port));
  ini.set("NoProxyFor", t.ignore_list.join(","));
  ini.set("ReversedException", QStringLiteral("false"));
  ini.set("ProxyType", QStringLiteral("1"));  // manual
  if (!ini.save()) return "cannot write " + kioslaverc_;
  return std::nullopt;
}

// Works in one of two ways: without a journal it turns off a proxy recognised as ours by mode,
// host and HTTP port; with one it writes back each recorded value. `ours` matters only in the
// first case.
std::optional<QString> DesktopProxy::restore(const ProxyTarget& ours) {
  if (!has_journal()) {
    // Nothing of the user's to put back: switch off only what points at us.
    if (gnome_present()) {
      QString mode, host, port;
      // An empty result means the read succeeded, so all three values must be readable and match.
      // The expected strings include the quotes gsettings prints; the port is a bare number.
      if (!gsettings_get(base_schema, "mode", mode) &&
          !gsettings_get("org.gnome.system.proxy.http", "host", host) &&
          !gsettings_get("org.gnome.system.proxy.http", "port", port) && mode == "'manual'" &&
          host == "'127.0.0.1'" && port == QString::number(ours.http_port)) {
        if (auto err = gsettings_set(base_schema, "mode", quoted("none"))) return err;
      }
    }
    if (kde_present()) {
      IniGroup ini(kioslaverc_, kde_group);
      // A manual proxy with another address or port is the user's own choice and is left alone.
      if (ini.load() && ini.value("ProxyType") == QStringLiteral("1") &&
          ini.value("httpProxy") == kde_proxy("http", ours.http_port)) {
        ini.set("ProxyType", QStringLiteral("0"));
        if (!ini.save()) return "cannot write " + kioslaverc_;
      }
    }
    return std::nullopt;
  }

  QFile file(journal_);
  if (!file.open(QIODevice::ReadOnly)) return "cannot read " + journal_ + ": " + file.errorString();
  const auto doc = QJsonDocument::fromJson(file.readAll());
  file.close();
  if (!doc.isObject()) {
    // A torn journal cannot be trusted to put anything back; keep it for
    // the user to see and still take our proxy away.
    QFile::rename(journal_, journal_ + ".unreadable");
    return restore(ours);
  }
  const auto journal = doc.object();
  QStringList errors;
  // The mode goes back first, so that the desktop stops using our ports
  // before the rest is rewritten.
  const auto gnome = journal.value("gnome").toArray();
  // Pass 0 writes only the mode entry and pass 1 all others, whatever their order in the journal.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& item : gnome) {
      const auto o = item.toObject();
      const bool is_mode = o.value("schema").toString() == QLatin1String(base_schema) &&
                           o.value("key").toString() == QLatin1String("mode");
      if (is_mode != (pass == 0)) continue;
      if (auto err = gsettings_set(o.value("schema").toString(), o.value("key").toString(),
                                   o.value("value").toString())) {
        // Collected rather than returned, so one rejected setting does not keep the remaining ones
        // from going back.
        errors << *err;
      }
    }
  }
  if (journal.contains("kde")) {
    IniGroup ini(kioslaverc_, kde_group);
    if (!ini.load()) {
      errors << "cannot read " + kioslaverc_;
    } else {
      const auto kde = journal.value("kde").toObject();
      for (auto it = kde.begin(); it != kde.end(); ++it) {
        ini.set(it.key(), it.value().isString() ? std::optional<QString>(it.value().toString())
                                                : std::nullopt);
      }
      if (!ini.save()) errors << "cannot write " + kioslaverc_;
    }
  }
  // A journal whose settings did not all go back stays for the next try.
  if (!errors.isEmpty()) return errors.join("; ");
  if (!QFile::remove(journal_)) return "cannot remove " + journal_;
  return std::nullopt;
}

IniGroup::IniGroup(QString path, QString group) : path_(std::move(path)), group_(std::move(group)) {}

// A missing file loads as an empty one and counts as success; false is kept for a file that exists
// but cannot be opened.
bool IniGroup::load() {
  QFile file(path_);
  if (!file.exists()) {
    lines_.clear();
    return true;
  }
  if (!file.open(QIODevice::ReadOnly)) return false;
  lines_ = QString::fromUtf8(file.readAll()).split('\n');
  // A file ending in a newline splits into one extra empty piece. Since save() adds a final
  // newline itself, keeping that piece would grow the file by a blank line each time.
  if (!lines_.isEmpty() && lines_.last().isEmpty()) lines_.removeLast();
  return true;
}

namespace {

bool is_group_line(const QString& line) {
  const QString t = line.trimmed();
  return t.startsWith('[') && t.endsWith(']');
}

}  // namespace

// Returns the first match as it stands after the equals sign, spaces included; only the key is
// trimmed. An empty result means the key is absent, while a line such as key= gives an empty text.
std::optional<QString> IniGroup::value(const QString& key) const {
  bool inside = false;
  for (const auto& line : lines_) {
    if (is_group_line(line)) {
      inside = line.trimmed() == "[" + group_ + "]";
      continue;
    }
    if (!inside) continue;
    const int eq = line.indexOf('=');
    if (eq > 0 && line.left(eq).trimmed() == key) return line.mid(eq + 1);
  }
  return std::nullopt;
}

// Finds the group's range first, from its header up to the next header or the end of the file, so
// a key of the same name in another group is never touched. It changes only the lines in memory;
// save() writes them.
void IniGroup::set(const QString& key, const std::optional<QString>& value) {
  int group_at = -1;
  int end = lines_.size();
  for (int i = 0; i < lines_.size(); ++i) {
    if (!is_group_line(lines_[i])) continue;
    if (group_at >= 0) {
      end = i;
      break;
    }
    if (lines_[i].trimmed() == "[" + group_ + "]") group_at = i;
  }
  if (group_at < 0) {
    // Removing a key from a group that does not exist needs no change, and must not create the
    // group.
    if (!value) return;
    if (!lines_.isEmpty() && !lines_.last().trimmed().isEmpty()) lines_ << QString();
    lines_ << "[" + group_ + "]" << key + "=" + *value;
    return;
  }
  for (int i = group_at + 1; i < end; ++i) {
    const int eq = lines_[i].indexOf('=');
    if (eq <= 0 || lines_[i].left(eq).trimmed() != key) continue;
    if (value) {
      lines_[i] = key + "=" + *value;
    } else {
      lines_.removeAt(i);
    }
    return;
  }
  if (!value) return;
  // After the group's last non-empty line.
  int at = end;
  while (at > group_at + 1 && lines_[at - 1].trimmed().isEmpty()) --at;
  // With lines [Proxy Settings], A=1, a blank and [Other], `end` is 3 and `at` steps back to 2, so
  // the new key lands after A=1 and the blank line still separates the groups.
  lines_.insert(at, key + "=" + *value);
}

// Replaces the file in one step at commit(), so a failed write leaves the old settings intact.
bool IniGroup::save() const {
  QSaveFile file(path_);
  if (!file.open(QIODevice::WriteOnly)) return false;
  file.write((lines_.join('\n') + '\n').toUtf8());
  return file.commit();
}

}  // namespace zorvik::helper
