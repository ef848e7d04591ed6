/*
 * Sends the requests that sign a user in, create a device account, change account data or delete
 * the account, and turns the reply codes into notices, dialogs or a session. Login, registration
 * and the device account go through signInRequest and its host failover, and a code 0 reply with
 * data goes on to setupEngineSession. Registration can also take two steps: a 201 reply is kept in
 * pending_ until the user accepts it. A reply is read in layers: first whether one arrived at all,
 * then its code, then its data. Pages can close during a request, so the form coroutines hold
 * QPointers and test them after waiting.
 */
#include "ui/src/account.hpp"

#include "ui/src/app_prefs.hpp"
#include "ui/src/payload_cipher.hpp"
#include "ui/src/session.hpp"

#include <QCoreApplication>
#include <QTimer>


namespace zorvik::app {
namespace {

QString t(const char* text) { return QCoreApplication::translate("Zorvik", text); }

// The request bodies of this page group, keys in the service's order.
QByteArray loginBody(const QString& email, const QString& password, const Device& device) {
  // OrderedJson writes the keys in the order of the add calls, which a QJsonObject would not keep
  // because it sorts them. device.toJson() is already JSON text, so it goes in through addRaw and
  // not as a quoted string.
  return OrderedJson()
      .add(QStringLiteral("user_name"), email)
      .add(QStringLiteral("password"), password)
      .addRaw(QStringLiteral("device_info"), device.toJson())
      .text();
}

QByteArray registerBody(const QString& email, const QString& password, const QString& inviter,
                        const QString& channel, const Device& device) {
  return OrderedJson()
      .add(QStringLiteral("email"), email)
      .add(QStringLiteral("password"), password)
      .add(QStringLiteral("inviter"), inviter)
      .add(QStringLiteral("channel"), channel)
      .addRaw(QStringLiteral("device_info"), device.toJson())
      .text();
}

// Here device_info comes before channel, the reverse of registerBody, so the two cannot share one
// builder without changing the order of keys.
QByteArray deviceAccountBody(const Device& device, const QString& channel) {
  return OrderedJson()
      .addRaw(QStringLiteral("device_info"), device.toJson())
      .add(QStringLiteral("channel"), channel)
      .text();
}

using LoginReply = Outcome<ApiResponse<LoginResult>>;

// The path and the body callback are taken by value because a coroutine keeps its parameters in
// its own frame; references to a caller's temporaries could dangle after the first suspension. ctx
// is a reference and has to outlive the whole request.
Task<LoginReply> signInRequest(AppContext& ctx, QString path, std::function<QByteArray()> body) {
  // This lambda is itself a coroutine, and its captures live in the lambda object, not in the
  // coroutine's frame. Keeping it in a named local holds path and body until the awaited failover
  // has finished.
  std::function<Task<LoginReply>()> request = [&ctx, path, body]() -> Task<LoginReply> {
    co_return co_await apiPost<LoginResult>(ctx, path, body(), Reader<LoginResult>(LoginResult::fromJson));
  };
  co_return co_await withHostFailover<ApiResponse<LoginResult>>(ctx, request, account_sign_in_attempts);
}

}  // namespace

// Callers pass an empty msg when the reply has none, so code 1050 without a message reads
// "error[1050] : ] ".
QString errorCodeText(qint64 code, const QString& msg) {
  return QStringLiteral("error[") + QString::number(code) + QStringLiteral("] : ") + msg +
         QStringLiteral("] ");
}

Task<bool> runDeviceAccount(AppRoot& root, QPointer<LaunchState> state) {
  AppContext& ctx = root.ctx;
  auto reply = co_await signInRequest(ctx, QStringLiteral("/api_v2/user_create"), [&ctx] {
    return deviceAccountBody(ctx.globals.device, ctx.globals.channel);
  });
  if (!reply) {
    // Logged even when the launch state is gone; the flag and the notice below need the state.
    logError(QStringLiteral("device account failed: ") + toString(reply.error()));
    if (state) {
      state->setNetworkFailed();
      // The true lets a tap close the notice. The notice for unlisted codes at the end of the
      // switch passes false.
      root.notices().showLoading(t(QT_TRANSLATE_NOOP("Zorvik", "Network Error")), true);
    }
    co_return false;
  }
  // Checked before the switch, so even a code 0 reply sets up no session once the launch state is
  // gone.
  if (!state) co_return false;
  switch (reply->code) {
    case 0:
      // The result is that of the session setup, so a code 0 reply can still end in false.
      if (reply->data) co_return co_await setupEngineSession(root, *reply->data);
      root.notices().showError(t(QT_TRANSLATE_NOOP("Zorvik", "Inner Error")));
      co_return false;
    case 1005:
      root.notices().showError(
          t(QT_TRANSLATE_NOOP("Zorvik", "This device has already registered an account")));
      co_return false;
    case 1018: state->setDialog(QStringLiteral("device")); co_return false;
    case 1023: state->setDialog(QStringLiteral("restricted")); co_return false;
    case 1027: state->setDialog(QStringLiteral("region")); co_return false;
    case 1035: state->setDialog(QStringLiteral("version")); co_return false;
    default:
      root.notices().showLoading(errorCodeText(reply->code, reply->msg.value_or(QString())), false);
      co_return false;
  }
}

bool submitResolveHost(AppRoot& root, const QString& text) {
  // Only the trimmed text is checked and stored: "  api.example.org  " becomes "api.example.org",
  // while "   " trims to nothing and "nohost" has no dot, so both are refused.
  const QString host = text.trimmed();
  if (host.isEmpty() || !host.contains(QLatin1Char('.'))) {
    root.notices().showToast(t(QT_TRANSLATE_NOOP("Zorvik", "Host Format Error")));
    return false;
  }
  // The preference holds encrypted text, so whoever reads it has to pass it through decryptText.
  root.ctx.prefs.setString(pref::resolve_host, encryptText(host));
  root.notices().showToast(t(QT_TRANSLATE_NOOP("Zorvik", "set new host success,reboot app!")));
  QPointer<AppRoot> guard(&root);
  // The delay leaves the toast on screen for a second before the app ends. With root as the
  // context object, Qt drops the timer if root is destroyed first.
  QTimer::singleShot(1000, &root, [guard] {
    if (guard) guard->quitApp();
  });
  return true;
}

// Stops at the first failure, so a bad e-mail hides a bad password until the next try. A bad
// e-mail also empties its field, while a bad password stays for the user to correct.
bool SignInForm::checkEmailAndPassword() {
  if (!isValidEmail(email_)) {
    setEmail(QString());
    root_.notices().showToast(t(QT_TRANSLATE_NOOP("Zorvik", "Email Format Error")));
    return false;
  }
  if (!isValidPassword(password_)) {
    root_.notices().showToast(t(QT_TRANSLATE_NOOP("Zorvik", "Password Format Error")));
    return false;
  }
  return true;
}

// What login and registration share: the loading notice, the submit button
// held off during the request, the host failover, the network error and
// sign-in on success. `refused` reacts to every other code; it runs only
// while the form still exists.
Task<bool> SignInForm::submitSignIn(QString path, std::function<QByteArray(const SignInForm&)> body,
                                    std::function<void(SignInForm&, const ApiResponse<LoginResult>&)> refused) {
  // The form can be deleted while the request runs, and root_ would go with it. After the first
  // co_await the code therefore uses only these locals and never a member through `this`.
  AppRoot& root = root_;
  QPointer<AppRoot> rootAlive(&root);
  QPointer<SignInForm> self(this);
  root.notices().showInfo(QStringLiteral("loading"));
  setSubmitEnabled(false);
  // Each attempt reads the texts as they stand then.
  auto reply = co_await signInRequest(root.ctx, std::move(path), [self, body] {
    // A retry can start after the page has closed. It then sends an empty object instead of
    // reading the texts of a deleted form.
    return self ? body(*self) : QByteArray("{}");
  });
  if (!rootAlive) co_return false;
  bool ok = false;
  if (!reply) {
    // A request that failed on all attempts is reported even when the form is gone; the branches
    // that handle a reply need the form.
    root.notices().showError(t(QT_TRANSLATE_NOOP("Zorvik", "Network Error")));
  } else if (self) {
    if (reply->code != 0) {
      refused(*self, reply.value());
    } else if (reply->data) {
      // The session setup suspends as well, so root has to be checked again before anything below
      // uses it.
      ok = co_await setupEngineSession(root, *reply->data);
      if (!rootAlive) co_return false;
    } else {
      root.notices().showError(t(QT_TRANSLATE_NOOP("Zorvik", "Inner Error")));
    }
  }
  // Success, refusal and network failure all pass here, so the button comes back while the form
  // exists. self is tested anew because the form may have gone during the session setup.
  if (self) self->setSubmitEnabled(true);
  co_return ok;
}

Task<bool> SignInForm::runLogin() {
  // submit_enabled_ is also the guard against a second request: while one is under way, another
  // login() ends here without a toast.
  if (!submit_enabled_ || !checkEmailAndPassword()) co_return false;
  // Both callbacks capture nothing and get the form as an argument, so submitSignIn alone decides
  // whether it still exists before they run.
  co_return co_await submitSignIn(
      QStringLiteral("/api_v2/user_login"),
      [](const SignInForm& f) { return loginBody(f.email_, f.password_, f.root_.ctx.globals.device); },
      [](SignInForm& f, const ApiResponse<LoginResult>& reply) {
        switch (reply.code) {
          // Codes 1006 and 1008 share one reaction: the password is cleared and the e-mail stays.
          case 1006:
          case 1008:
            f.setPassword(QString());
            f.root_.notices().showError(t(QT_TRANSLATE_NOOP("Zorvik", "Account or Password Error")));
            break;
          // The dialog codes leave the "loading" notice as it is; only the dialog property
          // changes.
          case 1018: f.setDialog(QStringLiteral("device")); break;
          case 1023: f.setDialog(QStringLiteral("restricted")); break;
          case 1027: f.setDialog(QStringLiteral("region")); break;
          case 1035: f.setDialog(QStringLiteral("version")); break;
          default:
            f.root_.notices().showLoading(errorCodeText(reply.code, reply.msg.value_or(QString())), true);
        }
      });
}

Task<bool> SignInForm::runRegister() {
  if (!submit_enabled_ || !checkEmailAndPassword()) co_return false;
  // The invite code is optional: an empty one passes and is sent as an empty inviter, but one that
  // was typed has to be valid, so "abc" stops here.
  if (!invite_.isEmpty() && !isValidInviteCode(invite_)) {
    root_.notices().showToast(t(QT_TRANSLATE_NOOP("Zorvik", "Invite code Error")));
    co_return false;
  }
  co_return co_await submitSignIn(
      QStringLiteral("/api_v2/user_regist"),
      [](const SignInForm& f) {
        const auto& g = f.root_.ctx.globals;
        return registerBody(f.email_, f.password_, f.invite_, g.channel, g.device);
      },
      [](SignInForm& f, const ApiResponse<LoginResult>& reply) {
        Notices& notices = f.root_.notices();
        switch (reply.code) {
          case 201:
            if (reply.data) {
              // Closes the "loading" notice before the dialog opens. No session starts yet: the
              // record waits in pending_, and runRegister returns false although the account data
              // has arrived.
              notices.close();
              f.pending_ = *reply.data;
              f.setDialog(QStringLiteral("deviceAccount"));
            } else {
              notices.showError(t(QT_TRANSLATE_NOOP("Zorvik", "Inner Error")));
            }
            break;
          case 1010:
            notices.showLoading(
                t(QT_TRANSLATE_NOOP("Zorvik", "This email has been used, please change to another one")), true,
                QStringLiteral("error"));
            break;
          case 1024:
            notices.showLoading(t(QT_TRANSLATE_NOOP("Zorvik", "Invite code Error")), true,
                                QStringLiteral("error"));
            break;
          case 1027: f.setDialog(QStringLiteral("region")); break;
          case 1035: f.setDialog(QStringLiteral("version")); break;
          // Registration has no cases for 1018 and 1023, so unlike in login they show the plain
          // code text here.
          default:
            notices.showLoading(errorCodeText(reply.code, reply.msg.value_or(QString())), true);
        }
      });
}

// Only a 201 reply to registration fills pending_, so without one this does nothing.
Task<bool> SignInForm::runAcceptDeviceAccount() {
  if (!pending_) co_return false;
  // On failure the notice stays open under the "Inner Error" notice.
  co_return co_await setupEngineSession(root_, *pending_);
}

Task<bool> AccountDeletion::run() {
  AppRoot& root = root_;
  QPointer<AppRoot> rootAlive(&root);
  QPointer<AccountDeletion> self(this);
  root.notices().showInfo(t(QT_TRANSLATE_NOOP("Zorvik", "Loading...")));
  const auto& account = root.user().account();
  bool ok = false;
  if (!account) {
    root.notices().showError(t(QT_TRANSLATE_NOOP("Zorvik", "Network Error")));
    co_return false;
  }
  const UserRequest body{account->uid, root.ctx.globals.device};
  // The deletion goes straight through apiPost, without the host failover that the sign-in
  // requests use.
  ApiClient client(root.ctx);
  auto reply = co_await apiPost<QJsonValue>(client, QStringLiteral("/api_v2/account_cancle"),
                                            body.toJson(), Reader<QJsonValue>(readAny));
  if (!rootAlive) co_return false;
  if (!reply) {
    root.notices().showError(t(QT_TRANSLATE_NOOP("Zorvik", "Network Error")));
    co_return false;
  }
  switch (reply->code) {
    case 0: {
      // The stored token and the user go before the pause below, so the sign-out holds even if
      // root disappears during it.
      root.ctx.prefs.remove(pref::token);
      root.user().clearUser();
      ok = true;
      root.notices().close();
      co_await Delay{1000};
      if (!rootAlive) co_return false;
      // Popping down to the last page and then replacing that one leaves "/login" as the only
      // entry, so nobody can go back to a page of the deleted account.
      Router& router = root.router();
      while (router.canPop()) router.pop();
      router.replace(QStringLiteral("/login"));
      // Emitted last and only if this object still exists, since removing the pages may have
      // deleted it.
      if (self) emit self->done();
      break;
    }
    // The meaning of a code depends on the request: 1008 here is an active subscription, while in
    // login it is treated as a wrong account or password.
    case 1008:
      root.notices().showError(t(QT_TRANSLATE_NOOP(
          "Zorvik", "Failed to cancel account. You still have active subscriptions.")));
      break;
    default:
      root.notices().showLoading(errorCodeText(reply->code, reply->msg.value_or(QString())), false);
  }
  co_return ok;
}

Task<bool> AccountForm::run() {
  AppRoot& root = root_;
  QPointer<AppRoot> rootAlive(&root);
  // A copy, because the branches after the request still need the kind when the form, and kind_
  // with it, may be gone.
  const QString kind = kind_;
  // Input checks first.
  if (kind == QLatin1String("bind") || kind == QLatin1String("email")) {
    if (!isValidEmail(email_)) {
      setEmail(QString());
      root.notices().showToast(t(QT_TRANSLATE_NOOP("Zorvik", "Email Format Error")));
      co_return false;
    }
  }
  if (kind == QLatin1String("bind") || kind == QLatin1String("password")) {
    if (!isValidPassword(password_)) {
      root.notices().showToast(t(QT_TRANSLATE_NOOP("Zorvik", "Password Format Error")));
      co_return false;
    }
  }
  if (kind == QLatin1String("bind") && !invite_.isEmpty() && !isValidInviteCode(invite_)) {
    root.notices().showToast(t(QT_TRANSLATE_NOOP("Zorvik", "Invite code Error")));
    co_return false;
  }
  if (kind == QLatin1String("name") && nickname_.isEmpty()) {
    root.notices().showToast(t(QT_TRANSLATE_NOOP("Zorvik", "Input Null")));
    co_return false;
  }
  if (!root.user().account()) {
    root.notices().showToast(t(QT_TRANSLATE_NOOP("Zorvik", "Inner Error")));
    co_return false;
  }
  // Stands after the input checks, so a second submit during a request still gets toasts for bad
  // input, but valid input ends here silently and sends nothing.
  if (!enabled_) co_return false;
  const qint64 uid = root.user().account()->uid;
  const QByteArray device = root.ctx.globals.device.toJson();
  QPointer<AccountForm> self(this);
  root.notices().showInfo(QStringLiteral("loading"));
  setEnabled(false);

  ApiClient client(root.ctx);
  const Reader<UserAccount> accountReader(UserAccount::fromJson);
  const Reader<QJsonValue> anyReader(readAny);
  // Copies of what is sent. The fields can be edited while the request runs, and the local account
  // has to take the values the service accepted.
  const QString email = email_;
  const QString nickname = nickname_;
  // The two replies have different types, so each branch below fills just one of these. An empty
  // optional means the other branch ran, an empty Outcome inside it means the request failed, and
  // only then does the code count.
  std::optional<Outcome<ApiResponse<UserAccount>>> accountReply;
  std::optional<Outcome<ApiResponse<QJsonValue>>> plainReply;
  if (kind == QLatin1String("bind")) {
    const QByteArray body = OrderedJson()
                                .add(QStringLiteral("uid"), uid)
                                .add(QStringLiteral("email"), email_)
                                .add(QStringLiteral("password"), password_)
                                .add(QStringLiteral("inviter"), invite_)
                                .addRaw(QStringLiteral("device_info"), device)
                                .text();
    accountReply = co_await apiPost<UserAccount>(client, QStringLiteral("/api_v2/user_bind_email"), body,
                                                 accountReader);
    if (!rootAlive) co_return false;
  } else if (kind == QLatin1String("password")) {
    const QByteArray body = OrderedJson()
                                .add(QStringLiteral("uid"), uid)
                                .addRaw(QStringLiteral("device_info"), device)
                                .add(QStringLiteral("password"), password_)
                                .text();
    accountReply = co_await apiPut<UserAccount>(client, QStringLiteral("/api_v2/user_password"), body,
                                                accountReader);
    if (!rootAlive) co_return false;
  } else {
    // Takes "email" and "name" together: both send one changed value, and their reply data is not
    // used. The changed account is put together below from the copies.
    const bool isEmail = kind == QLatin1String("email");
    const QByteArray body = OrderedJson()
                                .add(QStringLiteral("uid"), uid)
                                .addRaw(QStringLiteral("device_info"), device)
                                .add(isEmail ? QStringLiteral("email") : QStringLiteral("nick_name"),
                                     isEmail ? email : nickname)
                                .text();
    plainReply = co_await apiPut<QJsonValue>(
        client, isEmail ? QStringLiteral("/api_v2/user_email") : QStringLiteral("/api_v2/nick_name"), body,
        anyReader);
    if (!rootAlive) co_return false;
  }

  bool ok = false;
  const bool emailPage = kind == QLatin1String("bind") || kind == QLatin1String("email");
  const auto showCode = [&root, emailPage](qint64 code, const std::optional<QString>& msg) {
    // Code 1010 means a used e-mail only on the pages that send one. On the nickname page it shows
    // as plain code text, such as "error[1010] : r] ".
    if (code == 1010 && emailPage) {
      root.notices().showLoading(
          t(QT_TRANSLATE_NOOP("Zorvik", "This email has been used, please change to another one")), true,
          QStringLiteral("error"));
    } else {
      root.notices().showLoading(errorCodeText(code, msg.value_or(QString())), true, QStringLiteral("error"));
    }
  };
  if (accountReply) {
    if (*accountReply) {
      auto& reply = accountReply->value();
      if (reply.code == 0) {
        ok = true;
        // The password page keeps the new sign-in even when it has gone.
        if (reply.data && (self || kind == QLatin1String("password"))) {
          root.user().setUser(*reply.data);
          saveToken(root.ctx, reply.data->token);
        }
        if (self) {
          root.notices().showSuccess(kind == QLatin1String("bind")
                                         ? t(QT_TRANSLATE_NOOP("Zorvik", "Bind Sucessful"))
                                         : t(QT_TRANSLATE_NOOP("Zorvik", "Change Success")));
        }
      } else if (self) {
        if (reply.code == 1024 && kind == QLatin1String("bind")) {
          root.notices().showLoading(t(QT_TRANSLATE_NOOP("Zorvik", "Invite code Error")), true,
                                     QStringLiteral("error"));
          // Only the refused invite code is cleared; e-mail and password stay, so the user can
          // correct the code and submit again.
          self->setInvite(QString());
        } else {
          showCode(reply.code, reply.msg);
        }
      }
    }
  } else if (plainReply && *plainReply && self) {
    auto& reply = plainReply->value();
    if (reply.code == 0) {
      ok = true;
      // The account is read again because the user may have been cleared during the request; in
      // that case there is nothing to update.
      if (auto a = root.user().account()) {
        UserAccount changed = *a;
        if (kind == QLatin1String("email")) {
          if (!email.isEmpty()) changed.email = email;
        } else {
          changed.nick_name = nickname;
        }
        root.user().setUser(changed);
      }
      root.notices().showSuccess(t(QT_TRANSLATE_NOOP("Zorvik", "Change Success")));
      // Started but not awaited, so neither the result of the form nor its button waits for the
      // refresh.
      spawn(root.user().refresh());
    } else {
      showCode(reply.code, reply.msg);
    }
  }
  if (self) self->setEnabled(true);
  co_return ok;
}

}  // namespace zorvik::app
