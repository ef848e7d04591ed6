// The app root's state: the six shared models, the router with its "/home"
// redirect, the notice overlay and the launch page's state. Pages reach
// all of it through one AppRoot.
#pragma once

#include "macos/Runner/embedding/channels.hpp"
#include "ui/src/app_globals.hpp"
#include "ui/src/connection_controller.hpp"
#include "ui/src/models.hpp"
#include "ui/src/notices.hpp"
#include "ui/src/router.hpp"
#include "ui/src/task.hpp"

#include <QObject>
#include <QStringList>

#include <functional>
#include <memory>

namespace zorvik::app {

// The launch page's flags: no stored session (show the landing choices),
// and a sign-in that failed for want of a network or a host.
class LaunchState final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool showLanding READ showLanding NOTIFY changed)
  Q_PROPERTY(bool networkFailed READ networkFailed NOTIFY changed)
  // The sign-in dialog the reply asked for: "", "restricted", "region", "version".
  Q_PROPERTY(QString dialog READ dialog NOTIFY changed)

 public:
  explicit LaunchState(QObject* parent = nullptr) : QObject(parent) {}
  bool showLanding() const { return show_landing_; }
  bool networkFailed() const { return network_failed_; }
  QString dialog() const { return dialog_; }
  void setShowLanding() { show_landing_ = true; emit changed(); }
  void setNetworkFailed() { network_failed_ = true; emit changed(); }
  Q_INVOKABLE void setDialog(const QString& d) { dialog_ = d; emit changed(); }

 signals:
  void changed();

 private:
  bool show_landing_ = false;
  bool network_failed_ = false;
  QString dialog_;
};

// "en" or "zh": the first of the device's locales whose language is one of
// the two (deprecated codes replaced), English when none is.
QString localeCodeFor(const QStringList& deviceLocales);

class AppRoot final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QObject* user READ userObject CONSTANT)
  Q_PROPERTY(QObject* lines READ linesObject CONSTANT)
  Q_PROPERTY(QObject* connection READ connectionObject CONSTANT)
  Q_PROPERTY(QObject* settings READ settingsObject CONSTANT)
  Q_PROPERTY(QObject* router READ routerObject CONSTANT)
  Q_PROPERTY(QObject* notices READ noticesObject CONSTANT)
  Q_PROPERTY(QString locale READ locale CONSTANT)
  Q_PROPERTY(QString appVersion READ appVersion CONSTANT)

 public:
  // `user` and `lines` come from App's start; the others are made at their
  // first use. `events` may be null (no event channel).
  AppRoot(AppContext& ctx, UserModel& user, LineListModel& lines, embedding::EventChannel* events,
          QString locale, QObject* parent = nullptr);

  AppContext& ctx;
  UserModel& user() { return user_; }
  LineListModel& lines() { return lines_; }
  ConnectionController& connection();
  SettingsModel& settings();
  AnnouncementModel& announcements();
  PaymentWatchModel& payments();
  Router& router() { return router_; }
  Notices& notices() { return notices_; }
  QString locale() const { return locale_; }
  QString appVersion() const { return ctx.globals.appVersion; }

  // Where the first-run copies of the rule files come from.
  QString assetRoot;

  // What the app does to end itself: the host's quit sequence.
  std::function<void()> quit;
  Q_INVOKABLE void quitApp() {
    if (quit) quit();
  }

  // Set once the app-wide state is filled; the launch waits for it.
  bool globalsReady() const { return globals_ready_; }
  void setGlobalsReady() {
    globals_ready_ = true;
    emit globalsReadyChanged();
  }
  // Ends when the state is filled, or (false) when `guard` goes away first.
  Task<bool> waitForGlobals(QObject* guard);

  // The "/home" redirect; nothing for any other location.
  std::optional<QString> homeRedirect(const Location& location);

  // The launch page's start: provisioning, the 1 s minimum wait and the
  // sign-in with the stored token. Runs once per launch page; the state
  // belongs to `page`, and once the page is gone the launch has no effect.
  Q_INVOKABLE QObject* startLaunch(QObject* page);
  // Ends the line list's refresh from the pages.
  Q_INVOKABLE void refreshLines();
  // Asks the host to ping the given outbound texts.
  Q_INVOKABLE void pingLines(const QStringList& outbounds);

  // Connects the line of a "/zorvik" query (type "share" or "special" and
  // its Base64 param): it becomes the selected line, the status Connecting,
  // and the host is asked to start it in the capture mode. False when the
  // query names no line.
  Q_INVOKABLE bool connectLine(const QString& type, const QString& param);
  Q_INVOKABLE void disconnectLine();
  // The line a "/zorvik" query names, as the pages show it: "name",
  // "country", "tag", "outbound"; empty when it does not read.
  Q_INVOKABLE QVariantMap lineOf(const QString& type, const QString& param) const;
  // A route with its query, for the pages' navigation.
  Q_INVOKABLE static QString locationWith(const QString& path, const QVariantMap& query) {
    return Router::locationWith(path, query);
  }
  // Puts a text on the system clipboard.
  Q_INVOKABLE static void copyText(const QString& text);
  // The account deletion dialog's request (the menu entry and the Me tab).
  Q_INVOKABLE void requestAccountDeletion() { emit accountDeletionRequested(); }
  // Traffic figures as the pages write them.
  Q_INVOKABLE static qint64 gigaOf(qint64 kib);
  Q_INVOKABLE static qint64 megaOf(qint64 kib);

 signals:
  void globalsReadyChanged();
  void accountDeletionRequested();

 private:
  QObject* userObject() { return &user_; }
  QObject* linesObject() { return &lines_; }
  QObject* connectionObject() { return &connection(); }
  QObject* settingsObject() { return &settings(); }
  QObject* routerObject() { return &router_; }
  QObject* noticesObject() { return &notices_; }

  UserModel& user_;
  LineListModel& lines_;
  embedding::EventChannel* events_;
  QString locale_;
  bool globals_ready_ = false;
  Router router_;
  Notices notices_;
  std::unique_ptr<ConnectionController> connection_;
  std::unique_ptr<SettingsModel> settings_;
  std::unique_ptr<AnnouncementModel> announcements_;
  std::unique_ptr<PaymentWatchModel> payments_;
};

}  // namespace zorvik::app
