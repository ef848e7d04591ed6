// The two symbols the host looks up when it loads App, and App's start.
#include "macos/Runner/embedding/host_api.hpp"
#include "ui/app_view.hpp"
#include "ui/src/app_files.hpp"
#include "ui/src/app_globals.hpp"
#include "ui/src/app_root.hpp"
#include "ui/src/bridge_calls.hpp"
#include "ui/src/models.hpp"
#include "ui/src/window_setup.hpp"

#include <QFile>
#include <QLocale>
#include <QQuickView>
#include <QSslCertificate>
#include <QTimer>

namespace {

using namespace zorvik::app;

// "--auto-connect <outbound>": start that outbound 100 ms after the page
// opens, with the connection's events released at once.
QString auto_connect_outbound(const QStringList& args) {
  const auto i = args.indexOf(QStringLiteral("--auto-connect"));
  return i >= 0 && i + 1 < args.size() ? args[i + 1] : QString();
}

// Pointing App at another service for tests and demonstrations: the API
// host (ZORVIK_API_HOST), the resolve hosts (ZORVIK_RESOLVE_HOSTS, two
// origins separated by ",") and a private root to trust besides the
// system's (ZORVIK_EXTRA_ROOTS, a PEM file, as the engine reads it). The
// build's values stay when these are unset.
void apply_environment(AppContext& ctx) {
  AppGlobals& g = ctx.globals;
  if (const QString host = qEnvironmentVariable("ZORVIK_API_HOST"); !host.isEmpty()) {
    g.currentHost = host;
    g.backupHosts.clear();
  }
  const QStringList resolve =
      qEnvironmentVariable("ZORVIK_RESOLVE_HOSTS").split(QLatin1Char(','), Qt::SkipEmptyParts);
  if (!resolve.isEmpty()) {
    g.resourceHost = resolve.value(0);
    g.resolveHost = resolve.value(1, resolve.value(0));
  }
  if (const QString roots = qEnvironmentVariable("ZORVIK_EXTRA_ROOTS"); !roots.isEmpty()) {
    QFile file(roots);
    if (file.open(QIODevice::ReadOnly)) {
      ctx.tls.extraCaCertificates = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
    } else {
      logError(QStringLiteral("cannot read ZORVIK_EXTRA_ROOTS"));
    }
  }
}

// App's state for the life of the process (the host keeps the library
// loaded until it exits).
struct AppState {
  explicit AppState(const zorvik::embedding::AppStart& start)
      : ctx(start.host->plugins().preferences), user(ctx), lines(ctx) {}
  AppContext ctx;
  UserModel user;
  LineListModel lines;
  AppRoot* root = nullptr;
  AppShell* shell = nullptr;
};
AppState* app_state = nullptr;

}  // namespace

extern "C" __attribute__((visibility("default"))) int zorvik_app_abi_version() {
  return zorvik::embedding::app_abi_version;
}

extern "C" __attribute__((visibility("default"))) int zorvik_app_start(
    const zorvik::embedding::AppStart* start) {
  if (start == nullptr || start->host == nullptr || start->view == nullptr) return 1;
  QQuickView& view = *start->view;
  zorvik::embedding::HostApi* host = start->host;
  if (app_state == nullptr) {
    app_state = new AppState(*start);
    AppContext& ctx = app_state->ctx;
    const auto& plugins = host->plugins();
    ctx.plugins = plugins;
    ctx.bridge = host->method_channel(QStringLiteral("vantel.zorvi/bridge"));
    const QString locale = localeCodeFor(QLocale::system().uiLanguages());
    installTranslations(locale);
    auto* root = new AppRoot(ctx, app_state->user, app_state->lines,
                             host->event_channel(QStringLiteral("vantel.zorvi/event")), locale);
    // Every quit App asks for goes through the host's quit sequence.
    root->quit = [host] { host->system_navigator_pop(); };
    app_state->root = root;
    app_state->shell = new AppShell(*root, plugins.url_launcher, root);
    const bool has_token = readToken(ctx).has_value();
    spawn(initAppGlobals(ctx, has_token), [root, &ctx](bool) {
      apply_environment(ctx);
      root->setGlobalsReady();
    });
    // Runs alongside the page: it waits for the window to be ready to show.
    if (plugins.window_manager != nullptr) setUpWindow(*plugins.window_manager);
  }
  AppRoot& root = *app_state->root;
  if (!showAppRoot(view, root, *app_state->shell)) return 2;
  if (const QString outbound = auto_connect_outbound(start->arguments); !outbound.isEmpty()) {
    QTimer::singleShot(100, &root, [&root, outbound] {
      root.connection().resumeEvents();
      root.connection().startConnecting();
      spawn(bridgeStartSystem(root.ctx.bridge, outbound.toUtf8()));
    });
  }
  return 0;
}
