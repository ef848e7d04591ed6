// The way in and the account: login, registration and the device account
// with their refusal dialogs, the resolve-host entry, the account deletion
// and the four account pages (bind e-mail, change e-mail, nickname and
// password). Each form is a QObject that belongs to its page: a reply that
// arrives after the page has gone shows nothing.
#pragma once

#include "ui/src/app_root.hpp"
#include "ui/src/input_rules.hpp"
#include "ui/src/records.hpp"
#include "ui/src/task.hpp"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

namespace zorvik::app {

// "error[" + code + "] : " + msg + "] "
QString errorCodeText(qint64 code, const QString& msg);

// The attempts of each sign-in request.
inline constexpr int account_sign_in_attempts = 10;

// The device account of the landing view ("Visitor Model"); its dialogs
// go to the launch state. A gone state ends it without effect.
Task<bool> runDeviceAccount(AppRoot& root, QPointer<LaunchState> state);

// The host dialog's check and store: false (and the format toast) when
// the trimmed text is empty or has no dot; else stores it, shows the
// restart toast and ends the app after 1 s.
bool submitResolveHost(AppRoot& root, const QString& text);

// The login and registration pages.
class SignInForm final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY changed)
  Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY changed)
  Q_PROPERTY(QString invite READ invite WRITE setInvite NOTIFY changed)
  Q_PROPERTY(bool submitEnabled READ submitEnabled NOTIFY changed)
  // The refusal dialog to show: "", "device", "restricted", "region",
  // "version" or "deviceAccount" (registration code 201).
  Q_PROPERTY(QString dialog READ dialog WRITE setDialog NOTIFY changed)

 public:
  SignInForm(AppRoot& root, QObject* parent) : QObject(parent), root_(root) {}

  QString email() const { return email_; }
  QString password() const { return password_; }
  QString invite() const { return invite_; }
  bool submitEnabled() const { return submit_enabled_; }
  QString dialog() const { return dialog_; }
  void setEmail(const QString& v) { email_ = v; emit changed(); }
  void setPassword(const QString& v) { password_ = v; emit changed(); }
  void setInvite(const QString& v) { invite_ = v; emit changed(); }
  void setDialog(const QString& v) { dialog_ = v; emit changed(); }

  Q_INVOKABLE void login() { spawn(runLogin()); }
  Q_INVOKABLE void registerAccount() { spawn(runRegister()); }
  // "I Know" of the device-account notice: signs in with the kept record.
  Q_INVOKABLE void acceptDeviceAccount() { spawn(runAcceptDeviceAccount()); }

  Task<bool> runLogin();
  Task<bool> runRegister();
  Task<bool> runAcceptDeviceAccount();

 signals:
  void changed();

 private:
  bool checkEmailAndPassword();
  Task<bool> submitSignIn(QString path, std::function<QByteArray(const SignInForm&)> body,
                          std::function<void(SignInForm&, const ApiResponse<LoginResult>&)> refused);
  void setSubmitEnabled(bool v) { submit_enabled_ = v; emit changed(); }

  AppRoot& root_;
  QString email_;
  QString password_;
  QString invite_;
  bool submit_enabled_ = true;
  QString dialog_;
  std::optional<LoginResult> pending_;  // the record of a 201 reply
};

// The deletion dialog's work ("I Know"). `done` tells the dialog to close.
class AccountDeletion final : public QObject {
  Q_OBJECT

 public:
  AccountDeletion(AppRoot& root, QObject* parent) : QObject(parent), root_(root) {}
  Q_INVOKABLE void start() { spawn(run()); }
  Task<bool> run();

 signals:
  void done();

 private:
  AppRoot& root_;
};

// The four account pages: "bind", "email", "name" or "password".
class AccountForm final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY changed)
  Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY changed)
  Q_PROPERTY(QString invite READ invite WRITE setInvite NOTIFY changed)
  Q_PROPERTY(QString nickname READ nickname WRITE setNickname NOTIFY changed)
  Q_PROPERTY(bool buttonEnabled READ buttonEnabled NOTIFY changed)

 public:
  static constexpr int max_nickname = 32;

  AccountForm(AppRoot& root, QString kind, QObject* parent)
      : QObject(parent), root_(root), kind_(std::move(kind)) {}

  QString email() const { return email_; }
  QString password() const { return password_; }
  QString invite() const { return invite_; }
  QString nickname() const { return nickname_; }
  bool buttonEnabled() const { return enabled_; }
  void setEmail(const QString& v) { email_ = v; emit changed(); }
  void setPassword(const QString& v) { password_ = v; emit changed(); }
  void setInvite(const QString& v) { invite_ = v; emit changed(); }
  void setNickname(const QString& v) { nickname_ = v.left(max_nickname); emit changed(); }

  Q_INVOKABLE void submit() { spawn(run()); }
  Task<bool> run();

 signals:
  void changed();

 private:
  void setEnabled(bool v) { enabled_ = v; emit changed(); }

  AppRoot& root_;
  QString kind_;
  QString email_;
  QString password_;
  QString invite_;
  QString nickname_;
  bool enabled_ = true;
};

}  // namespace zorvik::app
