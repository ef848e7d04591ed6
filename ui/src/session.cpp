/*
 * Takes the app from its launch page to the home page. runLaunch prepares the local files, then
 * either shows the landing choices or gives the stored token to tokenSignIn, and a complete reply
 * goes on to setupEngineSession, which hands the engine its config and environment. The steps are
 * coroutines sharing one AppRoot. The launch page can be closed while they are suspended, so it is
 * held by a QPointer that has to be tested again after a wait before it is used.
 */
#include "ui/src/session.hpp"

#include "ui/src/app_files.hpp"
#include "ui/src/bridge_calls.hpp"
#include "ui/src/engine_config.hpp"
#include "ui/src/payload_cipher.hpp"
#include "ui/src/site_settings.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>

namespace zorvik::app {
bool prepareLaunch(AppRoot& root) {
  const bool provisioned = provisionRuleFiles(root.ctx, root.assetRoot);
  if (!provisioned) {
    logError(QStringLiteral("prepare conf file failed!:") + QStringLiteral("rule files"));
  }
  SettingsModel& settings = root.settings();
  // The stored settings are applied even when provisioning failed; the caller decides what to do
  // with the result.
  applyStoredSettings(root.ctx, settings.config, settings.runMode);
  return provisioned;
}

QString sessionEnvText(AppRoot& root) {
  const QString rpath = appRootPath(root.ctx);
  logDebug(QStringLiteral("rootpath:") + rpath);
  SurfaceEnvInput env;
  env.host = root.ctx.globals.currentHost;
  env.rpath = rpath;
  env.token = root.user().sessionSecret().value_or(QString());
  // Without an account the uid and flow fields keep the defaults of SurfaceEnvInput.
  if (const auto& a = root.user().account()) {
    env.uid = a->uid;
    env.flow = a->flow;
    env.pflow = a->pflow;
  }
  env.device = root.ctx.globals.device;
  return QString::fromLatin1(encryptBytes(surfaceEnvJson(env)));
}

Task<bool> setupEngineSession(AppRoot& root, LoginResult login) {
  SettingsModel& settings = root.settings();
  UserModel& user = root.user();
  settings.resetUpdateCheck();
  // Account and secret have to be in the model before sessionEnvText runs, because it reads both
  // from there.
  user.setUser(login.user_info);
  user.setSessionSecret(login.secret);
  root.ctx.globals.certificatePins = login.finger;
  // The token saved is the account's own from the reply, not the one used to sign in. The next
  // launch reads this one.
  bool ok = saveToken(root.ctx, login.user_info.token);
  if (ok) {
    // The load writes straight into the model's fields, so notify() and toJson() have to come
    // after it. Its result is not used: set-up goes on with the settings held at that point.
    co_await loadSystemConf(root.ctx, settings.appInfo, settings.config.dns.platform,
                            login.user_info.uid, login.version);
    settings.notify();
    const QByteArray config = settings.config.toJson();
    const QString env = sessionEnvText(root);
    if (co_await bridgeSetup(root.ctx, config, env)) {
      root.router().go(QStringLiteral("/home"));
      co_return true;
    }
    logError(QStringLiteral("engine setup failed"));
    ok = false;
  } else {
    logError(QStringLiteral("token store failed"));
  }
  // Both failures end here, with the account and secret still set in the user model.
  root.notices().showError(QCoreApplication::translate("Zorvik", "Inner Error"));
  co_return false;
}

Task<bool> tokenSignIn(AppRoot& root, QPointer<LaunchState> state, QString token) {
  AppContext& ctx = root.ctx;
  // A function rather than a task, because a coroutine runs once and each failover attempt needs a
  // new one.
  std::function<Task<Outcome<ApiResponse<LoginResult>>>()> request =
      [&ctx, token]() -> Task<Outcome<ApiResponse<LoginResult>>> {
    const TokenLoginRequest body{token, ctx.globals.device};
    co_return co_await apiPost<LoginResult>(ctx, QStringLiteral("/api_v2/login"), body.toJson(),
                                            Reader<LoginResult>(LoginResult::fromJson));
  };
  auto reply = co_await withHostFailover<ApiResponse<LoginResult>>(ctx, request, sign_in_attempts);
  if (!state) co_return false;
  if (!reply) {
    logError(QStringLiteral("sign in failed: ") + toString(reply.error()));
    state->setNetworkFailed();
    root.notices().showLoading(QCoreApplication::translate("Zorvik", "Network Error"), true);
    co_return false;
  }
  switch (reply->code) {
    case 0:
      if (reply->data) co_return co_await setupEngineSession(root, *reply->data);
      root.notices().showError(QCoreApplication::translate("Zorvik", "Inner Error"));
      co_return false;
    case 1006:
    case 1018:
      root.notices().close();
      // These two codes drop the stored token and set up the device id again before the login page
      // opens.
      ctx.prefs.remove(pref::token);
      co_await initDeviceId(ctx);
      // initDeviceId suspended, so the page may have gone since the last test.
      if (state) root.router().push(QStringLiteral("/login"));
      co_return false;
    case 1023:
      root.notices().close();
      state->setDialog(QStringLiteral("restricted"));
      co_return false;
    case 1027:
      root.notices().close();
      state->setDialog(QStringLiteral("region"));
      co_return false;
    case 1035:
      root.notices().close();
      state->setDialog(QStringLiteral("version"));
      co_return false;
    default:
      root.notices().showLoading(QStringLiteral("error[") + QString::number(reply->code) +
                                     QStringLiteral("] : ") + reply->msg.value_or(QString()) +
                                     QStringLiteral("] "),
                                 false, QStringLiteral("error"));
      co_return false;
  }
}

Task<bool> runLaunch(AppRoot& root, QPointer<LaunchState> state) {
  if (!co_await root.waitForGlobals(state.data()) || !state) co_return false;
  QElapsedTimer clock;
  clock.start();
  const bool prepared = prepareLaunch(root);
  // Only the rest of the minimum is waited: 300 ms of provisioning leaves 700, and 1000 or more
  // leaves nothing.
  if (const qint64 left = launch_min_ms - clock.elapsed(); left > 0) {
    co_await GuardedDelay{static_cast<int>(left), state.data()};
  }
  if (!state) co_return false;
  if (!prepared) {
    root.notices().showError(QCoreApplication::translate("Zorvik", "Inner Error"));
    co_return false;
  }
  const auto token = readToken(root.ctx);
  if (!token) {
    state->setShowLanding();
    co_return false;
  }
  root.notices().showLoading(QCoreApplication::translate("Zorvik", "Loading..."), true);
  co_return co_await tokenSignIn(root, state, *token);
}

}  // namespace zorvik::app
