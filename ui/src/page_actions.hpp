// What the connection page, the home shells, the line list, the settings
// page and the information pages ask of App: their actions on the shared
// models, the host and the files, and the decisions behind their dialogs.
// Dialogs are the pages' own; this object says which one to show.
#pragma once

#include "ui/src/app_root.hpp"
#include "ui/src/page_logic.hpp"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

namespace zorvik::app {

class PageActions final : public QObject {
  Q_OBJECT
  // The routing policy held for the engine (ProxyMode's integer code).
  Q_PROPERTY(int proxyMode READ proxyMode NOTIFY settingsChanged)
  // The stored DNS preset key, "" when none.
  Q_PROPERTY(QString dnsKey READ dnsKey NOTIFY settingsChanged)
  Q_PROPERTY(int rulesRevision READ rulesRevision NOTIFY rulesChanged)
  // Moves on every change of the settings model, for views that read it.
  Q_PROPERTY(int settingsRevision READ settingsRevision NOTIFY settingsChanged)

 public:
  explicit PageActions(AppRoot& root, QObject* parent = nullptr);

  // Pause before a capture-mode change starts the line again.
  static constexpr int restart_pause_ms = 500;

  int proxyMode() const;
  QString dnsKey() const { return dns_key_; }
  int rulesRevision() const { return rules_revision_; }
  int settingsRevision() const { return settings_revision_; }

  // The line a "/zorvik" query names, with what the connection page shows:
  // "kind" ("share", "special" or absent), "name", "country", "flag",
  // "tag", "outbound", "bandwidth", and for a dedicated line "addr" and
  // "remain". Empty when the query names no line.
  Q_INVOKABLE QVariantMap pageLine(const QString& type, const QString& param) const;
  // The connection page's opening: the line becomes the selected line.
  Q_INVOKABLE void openConnectionPage(const QString& type, const QString& param);
  // Starts the line; a refused start emits startFailed. Without a line the
  // app goes home.
  Q_INVOKABLE void connectLine(QObject* page, const QString& type, const QString& param);
  // The connect button in each status.
  Q_INVOKABLE void connectButton(QObject* page, const QString& type, const QString& param);
  // Whether the back action is taken by the disconnect dialog (connected).
  Q_INVOKABLE bool backTaken() const;
  Q_INVOKABLE void disconnect();
  // The tun switch: stores the capture mode; a running line starts again in it.
  Q_INVOKABLE void switchRunMode(QObject* page, const QString& type, const QString& param, bool on);
  // The connection page's picker: the running engine's policy changes too.
  Q_INVOKABLE void chooseProxyMode(int code);
  Q_INVOKABLE void pingLine(const QString& outbound);

  // The home shells' opening: the held events, then whether the user
  // guide shows.
  Q_INVOKABLE bool openHome();
  Q_INVOKABLE void acknowledgeGuide();
  // The update check, once per sign-in: "", "new" or "required".
  Q_INVOKABLE QString checkForUpdate();
  Q_INVOKABLE void skipVersion(const QString& version);
  // Opens the download address; only an https address is opened.
  Q_INVOKABLE bool openDownloadPage();
  Q_INVOKABLE void quickConnect(QObject* page);
  Q_INVOKABLE bool quickLineShown() const;
  // The refresh action of the desktop shell, with its notices.
  Q_INVOKABLE void refreshLines(QObject* page);

  // The line list's first load when the model is empty.
  Q_INVOKABLE void loadLinesIfEmpty(QObject* page);
  Q_INVOKABLE QVariantList specialLines() const;
  Q_INVOKABLE bool specialTeaserShown() const;
  Q_INVOKABLE void pingGroup(const QString& nodetype);
  // A tapped card: the plan check, then the connection page.
  Q_INVOKABLE void openSharedLine(QObject* page, const QString& tag);
  Q_INVOKABLE void openSpecialLine(QObject* page, const QString& tag);
  Q_INVOKABLE static QString latencyColour(int ms) { return app::latencyColour(ms); }
  Q_INVOKABLE static QString featureColour(const QString& f) { return featureTagColour(f); }
  Q_INVOKABLE static QString remainColour(int days) { return app::remainColour(days); }
  Q_INVOKABLE static QString flagAsset(const QString& code) { return countryFlagAsset(code); }
  Q_INVOKABLE static QString runTime(qint64 s) { return formatRunTime(s); }

  // The settings page.
  Q_INVOKABLE void saveDefaultProxyMode(int code);
  Q_INVOKABLE void chooseDns(const QString& key);
  Q_INVOKABLE QStringList manualRules() const;
  // False (with the error notice) when the input makes no rule.
  Q_INVOKABLE bool addRule(const QString& input, const QString& policy);
  Q_INVOKABLE void removeRule(const QString& value);

  // The information pages: an asset's text ("" until it loads, cached),
  // in its Chinese edition under the Chinese localization where there is one.
  Q_INVOKABLE QString assetText(const QString& path);
  Q_INVOKABLE QString inviteText() const;
  Q_INVOKABLE void copyWithNotice(const QString& text);
  Q_INVOKABLE QString sysText(const QString& key) const;

  // Where the app's documents come from ("<root>assets/doc/...").
  QString documentRoot = QStringLiteral(":/");

 signals:
  void settingsChanged();
  void rulesChanged();
  void startFailed();
  // A failed plan check: the dialog's name (see nameOf(PlanDialog)).
  void planDialog(const QString& dialog);

 private:
  Task<bool> startIn(QByteArray outbound);
  void goToConnection(QObject* page, const QString& type, const QByteArray& json);

  AppRoot& root_;
  QString dns_key_;
  int rules_revision_ = 0;
  int settings_revision_ = 0;
  QHash<QString, QString> assets_;
};

}  // namespace zorvik::app
