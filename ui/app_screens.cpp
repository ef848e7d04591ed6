// zorvik-app-screens: pictures of App's pages for review, headless. App
// runs on fixtures (a signed-in user with lines, no network), each route
// is opened in turn and the window saved as a PNG.
//
//   zorvik-app-screens --out DIR --locale en|zh --width W [--height H]
//
// Writes DIR/<locale>-<width>-<name>.png for every route, the drawer open,
// the Me tab, a notice and the launch page's landing choices.
#include "tools/fake-service/fake_service.hpp"
#include "ui/app_view.hpp"
#include "ui/src/app_files.hpp"
#include "ui/src/manual_rules.hpp"
#include "ui/src/app_root.hpp"
#include "ui/src/models.hpp"
#include "ui/src/task.hpp"

#include <QDir>
#include <QEventLoop>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

namespace {

using namespace zorvik;
using namespace zorvik::app;

// The bridge as a host that accepts everything.
class AcceptingBridge final : public embedding::MethodChannel {
 public:
  QString name() const override { return QStringLiteral("vantel.zorvi/bridge"); }
  // Answers from the event loop, not inside invoke(), so the caller is not re-entered and sees the
  // order of an asynchronous host. Only "did" gets a text; the other methods get true.
  void invoke(const QString& method, const QVariant&, embedding::ReplyFn reply) override {
    const auto result = method == QLatin1String("did")
                            ? embedding::MethodResult::success(QStringLiteral("screens"))
                            : embedding::MethodResult::success(true);
    QTimer::singleShot(0, [reply, result] { reply(result); });
  }
};

class Group final : public embedding::AppGroupDirectory {
 public:
  // One directory whatever group is asked for; QTemporaryDir removes it with the object.
  QString directory(const QString&) const override { return dir.path(); }
  QTemporaryDir dir;
};

// Runs a nested event loop for the time given, so timers, animations and replies move on; a plain
// sleep would hold them still.
void settle(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// The first item or object named `name`, through the visual and the
// object trees (dialogs hang from the overlay, pages from their loaders).
QObject* findNamed(QObject* at, const QString& name) {
  if (at == nullptr) return nullptr;
  if (at->objectName() == name) return at;
  // Depth first, with visual children before object children. An item in both trees may be visited
  // twice, which changes nothing, as the first match returns.
  if (auto* item = qobject_cast<QQuickItem*>(at)) {
    for (QQuickItem* child : item->childItems()) {
      if (QObject* found = findNamed(child, name)) return found;
    }
  }
  for (QObject* child : at->children()) {
    if (QObject* found = findNamed(child, name)) return found;
  }
  return nullptr;
}

// The named object on the current (visible) page.
QObject* onPage(QQuickView& view, const QString& name) {
  // Gives a page just routed to, or a dialog on its way, time to come up before the search.
  settle(150);
  return findNamed(view.rootObject(), name);
}

// A null object is skipped, so a name that isn't found costs the picture its dialog, not the run.
void call(QObject* object, const char* method) {
  if (object != nullptr) QMetaObject::invokeMethod(object, method);
}

// The value is the argument after the name: "--width 800" gives "800", while "--width" as the last
// argument gives the fallback.
QString option(const QStringList& args, const char* name, const QString& fallback = {}) {
  const auto i = args.indexOf(QString::fromLatin1(name));
  return i >= 0 && i + 1 < args.size() ? args[i + 1] : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  // Set before QGuiApplication, which picks its platform plugin when constructed. The offscreen
  // platform and the software renderer need no display or GPU, and values already in the
  // environment win.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
  QGuiApplication qapp(argc, argv);
  const QStringList args = qapp.arguments();
  const QString out = option(args, "--out");
  const QString locale = option(args, "--locale", QStringLiteral("en"));
  const int width = option(args, "--width", QStringLiteral("960")).toInt();
  const int height = option(args, "--height", QStringLiteral("720")).toInt();
  // toInt() yields 0 for text that isn't a number, so "--width abc" ends here too. Usage errors
  // exit with 2, later failures with 1.
  if (out.isEmpty() || width <= 0 || height <= 0) {
    std::fprintf(stderr, "usage: zorvik-app-screens --out DIR --locale en|zh --width W\n");
    return 2;
  }
  QDir().mkpath(out);
  if (!installTranslations(locale)) {
    std::fprintf(stderr, "no compiled translation for %s\n", qPrintable(locale));
    return 1;
  }

  // The service's fixtures, so that the pages show what they load.
  fake::FakeService service;
  QString service_error;
  if (!service.start(&service_error)) {
    std::fprintf(stderr, "fake service: %s\n", qPrintable(service_error));
    return 1;
  }

  // Preferences, bridge and group come before ctx because it is given their addresses; being
  // destroyed in reverse order, they outlive it.
  MemoryPreferences prefs;
  AcceptingBridge bridge;
  Group group;
  AppContext ctx(&prefs);
  ctx.bridge = &bridge;
  ctx.plugins.app_group_directory = &group;
  ctx.globals.started = true;
  ctx.globals.appVersion = QStringLiteral("1.0.0");
  // The service's own root is added so that TLS connections to it verify.
  ctx.tls.extraCaCertificates = {service.ca_certificate()};
  ctx.tls.setClientCertificateFile({});
  ctx.globals.currentHost = service.origin(0);
  ctx.globals.resourceHost = service.origin(1);
  ctx.globals.resolveHost = service.origin(2);
  UserModel user(ctx);
  LineListModel lines(ctx);
  // No event channel here; connection events are fed in by hand further down.
  AppRoot root(ctx, user, lines, nullptr, locale);
  AppShell shell(root, nullptr);
  root.setGlobalsReady();
  root.assetRoot = QStringLiteral(ZORVIK_APP_ASSETS);
  user.setUser(*UserAccount::fromJson(fake::fixture_user()));
  lines.setCatalog(*NodeCatalog::fromJson(fake::fixture_line_catalog(QStringLiteral("{}"))));
  lines.setDelay(QStringLiteral("s_12"), 42);

  QQuickView view;
  view.resize(width, height);
  if (!showAppRoot(view, root, shell)) return 1;
  view.show();

  // Failed pictures are counted and the run goes on, so one bad page doesn't cost the rest; the
  // count decides the exit code.
  int failures = 0;
  const auto save = [&](const QString& name) {
    // Lets the page load and its transitions end before the grab.
    settle(250);
    const QImage image = view.grabWindow();
    // With out "shots", locale "en" and width 960, the name "login" gives shots/en-960-login.png.
    const QString path = QStringLiteral("%1/%2-%3-%4.png").arg(out, locale).arg(width).arg(name);
    if (image.isNull() || !image.save(path)) {
      std::fprintf(stderr, "cannot save %s\n", qPrintable(path));
      ++failures;
    } else {
      std::printf("%s\n", qPrintable(path));
    }
  };

  // The launch page: no token, so the landing choices after the minimum wait.
  settle(1400);
  save(QStringLiteral("splash"));

  for (const auto& route : appRoutes()) {
    // Already saved above, with its longer wait.
    if (route.path == QLatin1String("/splash")) continue;
    QString location = route.path;
    if (route.path == QLatin1String("/zorvik")) {
      // This page needs a line to show: the first of the first group, as JSON in base64.
      location = Router::locationWith(
          route.path, {{QStringLiteral("type"), QStringLiteral("share")},
                       {QStringLiteral("auto"), QStringLiteral("false")},
                       {QStringLiteral("param"), base64OfUtf8(lines.groups()[0].second[0].toJson())}});
    } else if (route.path == QLatin1String("/work_order_desc")) {
      const QJsonObject order =
          fake::fixture_data(QStringLiteral("/api_v2/list_order"), fake::fixture_user()).toArray()[0].toObject();
      location = Router::locationWith(
          route.path, {{QStringLiteral("param"), base64OfUtf8(QJsonDocument(order).toJson(QJsonDocument::Compact))}});
    }
    root.router().go(location);
    // Strips the leading slash, so "/login" is saved under "login".
    save(route.path.mid(1));
  }
  root.router().go(QStringLiteral("/nowhere"));
  save(QStringLiteral("error_page"));

  // The Me tab of the phone home, and the side menu with a group open.
  root.router().go(QStringLiteral("/phone_home"));
  save(QStringLiteral("me_tab"));
  root.router().go(QStringLiteral("/coupon_page"));
  settle(100);
  // The drawer is opened only at widths up to 640; at the default 960 the picture shows the page
  // as it stands.
  if (QObject* drawer = findNamed(view.rootObject(), QStringLiteral("menuDrawer"));
      drawer != nullptr && width <= 640) {
    QMetaObject::invokeMethod(drawer, "open");
    settle(400);  // the drawer slides in
  }
  save(QStringLiteral("side_menu"));

  // Notices over a page.
  root.router().go(QStringLiteral("/desktop_home"));
  root.notices().showLoading(QCoreApplication::translate("Zorvik", "Loading..."), true);
  save(QStringLiteral("notice_loading"));
  root.notices().showLoading(QStringLiteral("error[1099] : something went wrong on the service] "),
                             false, QStringLiteral("error"));
  save(QStringLiteral("notice_error"));
  root.notices().close();

  // The account and service dialogs.
  const auto named = [&view](const char* name) {
    // Looked up anew for each use, since a route change may destroy the objects of the page
    // before.
    return findNamed(view.rootObject(), QLatin1String(name));
  };
  const auto stateOf = [&named](const char* page, const char* property) -> QObject* {
    QObject* item = named(page);
    return item != nullptr ? item->property(property).value<QObject*>() : nullptr;
  };
  const auto openDialog = [&](const char* name) {
    if (QObject* d = named(name)) QMetaObject::invokeMethod(d, "open");
  };
  const auto closeDialog = [&](const char* name) {
    if (QObject* d = named(name)) QMetaObject::invokeMethod(d, "close");
  };
  root.router().go(QStringLiteral("/login"));
  settle(100);
  for (const char* kind : {"region", "restricted", "device", "version", "deviceAccount"}) {
    // The dialog is chosen by the form's state and closed by its own close(), so the next kind
    // starts from a closed one.
    if (QObject* form = stateOf("signInPage", "form")) form->setProperty("dialog", QString::fromLatin1(kind));
    save(QStringLiteral("dialog_signin_") + QString::fromLatin1(kind));
    closeDialog("signInDialog");
  }
  root.router().go(QStringLiteral("/splash"));
  settle(1400);
  openDialog("unreachableDialog");
  save(QStringLiteral("dialog_unreachable"));
  closeDialog("unreachableDialog");
  openDialog("hostDialog");
  save(QStringLiteral("dialog_host"));
  closeDialog("hostDialog");
  root.router().go(QStringLiteral("/desktop_home"));
  // Goes through the root's request, not openDialog(), so the dialog comes up by the app's own
  // call.
  root.requestAccountDeletion();
  save(QStringLiteral("dialog_account_deletion"));
  closeDialog("deletionDialog");
  root.router().go(QStringLiteral("/market"));
  settle(400);
  for (const char* kind : {"bindEmail", "vipExpired", "months"}) {
    // The store's state raises and clears the dialog. It is fetched again afterwards because
    // save() runs the event loop in between.
    if (QObject* store = stateOf("marketPage", "store")) store->setProperty("dialog", QString::fromLatin1(kind));
    save(QStringLiteral("dialog_store_") + QString::fromLatin1(kind));
    if (QObject* store = stateOf("marketPage", "store")) store->setProperty("dialog", QString());
  }
  root.router().go(QStringLiteral("/my_special_line"));
  openDialog("remarkDialog");
  save(QStringLiteral("dialog_remark"));
  closeDialog("remarkDialog");
  openDialog("renewDialog");
  save(QStringLiteral("dialog_renewal"));
  closeDialog("renewDialog");
  root.router().go(QStringLiteral("/work_order_create"));
  openDialog("ticketCreatedDialog");
  save(QStringLiteral("dialog_ticket_created"));
  closeDialog("ticketCreatedDialog");
  root.notices().close();

  // The upgrade dialog of the Me tab's version entry.
  AppInfo::Version version;
  // Above the 1.0.0 set in ctx.globals, so there is an upgrade to offer.
  version.version = QStringLiteral("2.0.0");
  version.note = QStringLiteral("Faster lines and a new store.");
  version.url = QStringLiteral("https://example.invalid/download");
  root.settings().appInfo.version = version;
  // appInfo is written as plain fields, so notify() has to follow to let the pages read it again.
  root.settings().notify();
  root.router().go(QStringLiteral("/phone_home"));
  settle(100);
  QObject* upgrade = shell.openUpgradeDialog(view.rootObject());
  save(QStringLiteral("upgrade_dialog"));
  call(upgrade, "close");
  // Taken back so that the pages that follow do not see an upgrade.
  root.settings().appInfo.version.reset();
  root.settings().notify();

  // The connection page: a shared line connected with its statistics, a
  // dedicated line with its expiry, and the page's dialogs.
  const auto connectionPage = [&](const char* type, const QByteArray& json) {
    // Builds the address of the connection page for a line's JSON; type says which kind of line
    // the JSON holds.
    return Router::locationWith(QStringLiteral("/zorvik"),
                                {{QStringLiteral("type"), QString::fromLatin1(type)},
                                 {QStringLiteral("auto"), QStringLiteral("false")},
                                 {QStringLiteral("param"), base64OfUtf8(json)}});
  };
  // Events are released first, then the start is reported and the rates set, so the page opens
  // already connected. The rates come to 5 * 1024 * 1024 = 5242880 and 48 * 1024 * 1024 =
  // 50331648.
  root.connection().resumeEvents();
  root.connection().handleEngineEvent(QStringLiteral("Started|"));
  root.connection().setRates(5 * 1024 * 1024, 48 * 1024 * 1024);
  root.router().go(connectionPage("share", lines.groups()[0].second[0].toJson()));
  save(QStringLiteral("connection_connected"));
  call(onPage(view, QStringLiteral("routeModePicker")), "open");
  save(QStringLiteral("connection_route_picker"));
  call(onPage(view, QStringLiteral("routeModePicker")), "close");
  call(onPage(view, QStringLiteral("disconnectDialog")), "open");
  save(QStringLiteral("connection_disconnect_dialog"));
  call(onPage(view, QStringLiteral("disconnectDialog")), "close");
  call(onPage(view, QStringLiteral("startFailedDialog")), "open");
  save(QStringLiteral("connection_start_failed_dialog"));
  call(onPage(view, QStringLiteral("startFailedDialog")), "close");
  // Ends the connected state, which lives in the root and not in the page, before the next line is
  // shown.
  root.connection().resetToIdle();
  SpecialLine expiring = lines.specialLines()[0];
  // Changed on a copy, so the line in the catalogue keeps its own value.
  expiring.remain = 0;
  root.router().go(connectionPage("special", expiring.toJson()));
  save(QStringLiteral("connection_special_expired"));

  // The home shells' dialogs and the plan checks' dialogs.
  root.router().go(QStringLiteral("/desktop_home"));
  for (const char* dialog : {"guideDialog", "newVersionDialog", "requiredDialog"}) {
    AppInfo::Version v;
    v.version = QStringLiteral("2.0.3");
    // Equal to the running 1.0.0, while 2.0.3 lies above it. The dialogs are opened by hand, so
    // the pictures don't wait for a version check.
    v.min_version = QStringLiteral("1.0.0");
    v.note = QStringLiteral("Faster lines.\nA new store.");
    v.url = QStringLiteral("https://example.invalid/download");
    root.settings().appInfo.version = v;
    root.settings().appInfo.sys.web_side = QStringLiteral("https://www.example.invalid");
    root.settings().notify();
    QObject* d = onPage(view, QString::fromLatin1(dialog));
    call(d, "open");
    // "guideDialog" becomes "guide_dialog" and "newVersionDialog" becomes "newVersion_dialog".
    save(QString::fromLatin1(dialog).replace(QStringLiteral("Dialog"), QStringLiteral("_dialog")));
    if (d != nullptr) d->setProperty("visible", false);
  }
  for (const char* plan : {"repair", "dedicatedExpired", "monthlyPackage", "vipExpired", "vipTraffic",
                           "inviteOrBuy"}) {
    QObject* plans = onPage(view, QStringLiteral("planDialogs"));
    if (plans != nullptr) {
      // QML functions with untyped parameters take QVariant, so the string is wrapped in one for
      // the call to match.
      QMetaObject::invokeMethod(plans, "show", Q_ARG(QVariant, QString::fromLatin1(plan)));
    }
    save(QStringLiteral("plan_") + QString::fromLatin1(plan));
    call(onPage(view, QStringLiteral("planDialog")), "close");
  }

  // The line list with the teaser (no dedicated line), latency bands.
  NodeCatalog catalog = *NodeCatalog::fromJson(fake::fixture_line_catalog(QStringLiteral("{}")));
  // Works on a fresh catalogue: no dedicated lines, so the teaser has its place, and a second
  // shared line with four features. share_node needs at least two entries for that.
  catalog.special_node.clear();
  catalog.share_node[1].feature = QStringList{QStringLiteral("ipv6"), QStringLiteral("gpt"),
                                              QStringLiteral("\u79fb\u52a8"), QStringLiteral("tunnel")};
  lines.setCatalog(catalog);
  // One high delay and one negative, to show different bands.
  lines.setDelay(QStringLiteral("s_13"), 800);
  lines.setDelay(QStringLiteral("s_21"), -1);
  root.settings().appInfo.control.special_node_null_notice = true;
  root.settings().notify();
  root.router().go(QStringLiteral("/lines_page"));
  save(QStringLiteral("lines_teaser"));

  // The settings page with rules, and its rule dialog.
  provisionRuleFiles(ctx, root.assetRoot);
  for (const char* rule : {"DOMAIN-SUFFIX,example.com,PROXY", "IP-CIDR,10.0.0.0/8,DIRECT",
                           "DOMAIN-SUFFIX,a-very-long-subdomain-name.for-the-rule-list.example.org,REJECT"}) {
    // Each append runs as a task, so the loop turns until its callback sets done, for up to 100
    // rounds of 10 ms. Waiting keeps the rules in the order listed and has them stored before the
    // page opens.
    bool done = false;
    spawn(appendManualRule(ctx, QString::fromLatin1(rule)), [&done](bool) { done = true; });
    for (int i = 0; i < 100 && !done; ++i) settle(10);
  }
  root.router().go(QStringLiteral("/settings"));
  save(QStringLiteral("settings_rules"));
  call(onPage(view, QStringLiteral("ruleDialog")), "open");
  save(QStringLiteral("settings_rule_dialog"));
  call(onPage(view, QStringLiteral("ruleDialog")), "close");

  // The information pages with content.
  root.router().go(Router::locationWith(QStringLiteral("/common_issue_page"),
                                        {{QStringLiteral("topic"), QCoreApplication::translate("LineList", "Line issue")},
                                         {QStringLiteral("tag"), locale == QLatin1String("zh")
                                                                    ? QStringLiteral("\u4ec0\u4e48")
                                                                    : QStringLiteral("What is")}}));
  save(QStringLiteral("common_issue_line_topic"));
  root.settings().appInfo.sys.email = QStringLiteral("support@example.invalid");
  root.settings().appInfo.sys.telegram = QStringLiteral("@zorvik_support");
  // The contacts are written and announced before the route, so the page is built with them.
  root.settings().notify();
  root.router().go(QStringLiteral("/about_us_page"));
  save(QStringLiteral("about_us_contacts"));
  // Non-zero when even one picture could not be written.
  return failures == 0 ? 0 : 1;
}
