/*
 * Ties the shared models, the router and the host bridge together for the pages. The connection,
 * settings, announcement and payment models are made at first use, and the connection's callbacks
 * feed latencies to the line list and traffic to the user model. A page's query carries a line as
 * Base64 JSON: homeRedirect writes that form, and connectLine and lineOf read it back through
 * selectedFrom. Calls to the host run as spawned tasks, so the methods return before the host has
 * answered.
 */
#include "ui/src/app_root.hpp"

#include "ui/src/app_files.hpp"
#include "ui/src/bridge_calls.hpp"
#include "ui/src/session.hpp"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLocale>

#include <cstdlib>

namespace zorvik::app {

// The device's order decides, not a preference for English: {"fr-FR", "zh-Hans-CN", "en-US"} skips
// French and gives "zh".
QString localeCodeFor(const QStringList& deviceLocales) {
  for (const auto& name : deviceLocales) {
    // QLocale maps deprecated codes ("iw", "in", "ji") to their current ones.
    const QLocale locale(name);
    const QString code = QLocale::languageToCode(locale.language());
    if (code == QLatin1String("en")) return QStringLiteral("en");
    if (code == QLatin1String("zh")) return QStringLiteral("zh");
  }
  return QStringLiteral("en");
}

// The context, user and lines are kept as references and must outlive this object.
AppRoot::AppRoot(AppContext& context, UserModel& user, LineListModel& lines,
                 embedding::EventChannel* events, QString locale, QObject* parent)
    : QObject(parent), ctx(context), user_(user), lines_(lines), events_(events),
      locale_(std::move(locale)) {
  assetRoot = default_asset_root;
  router_.setRedirect([this](const Location& l) { return homeRedirect(l); });
}

// The first call creates the controller, and homeRedirect may be that first call. Its callbacks
// use this object, which owns the controller.
ConnectionController& AppRoot::connection() {
  if (!connection_) {
    connection_ = std::make_unique<ConnectionController>(
        events_, ctx.bridge,
        [this](const QString& tag, int delay) { lines_.setDelay(tag, delay); },
        [this](qint64 flow, qint64 pflow) { return user_.applyTrafficSync(flow, pflow); });
  }
  return *connection_;
}

SettingsModel& AppRoot::settings() {
  if (!settings_) settings_ = std::make_unique<SettingsModel>();
  return *settings_;
}

AnnouncementModel& AppRoot::announcements() {
  if (!announcements_) announcements_ = std::make_unique<AnnouncementModel>();
  return *announcements_;
}

PaymentWatchModel& AppRoot::payments() {
  if (!payments_) {
    payments_ = std::make_unique<PaymentWatchModel>(
        ctx, [this] { spawn(user_.refresh()); },
        [this] {
          notices_.showSuccessFor(QCoreApplication::translate("Zorvik", "Pay Success!"), 3000);
        });
  }
  return *payments_;
}

// Sends "/home" to the connected line's page, or to "/desktop_home" when there is none. The tag's
// prefix picks the lookup: "s_14" is sought among the shared lines and gives type "share", "p_8"
// among the special ones and gives "special". A tag that the current catalogue lacks falls through
// to the desktop page.
std::optional<QString> AppRoot::homeRedirect(const Location& location) {
  if (location.path != QLatin1String("/home")) return std::nullopt;
  const QString desktop = QStringLiteral("/desktop_home");
  ConnectionController& c = connection();
  if (c.status() != ZorvikStatus::Connected || !c.selectedLine()) return desktop;
  const QString tag = c.selectedLine()->tag;
  const auto connection_page = [](const char* type, const QByteArray& json) {
    return Router::locationWith(QStringLiteral("/zorvik"),
                                {{QStringLiteral("type"), QString::fromLatin1(type)},
                                 {QStringLiteral("auto"), QStringLiteral("false")},
                                 {QStringLiteral("param"), base64OfUtf8(json)}});
  };
  if (tag.startsWith(QLatin1String("s_"))) {
    if (const NodeInfo* line = lines_.sharedLineByTag(tag)) return connection_page("share", line->toJson());
  } else if (tag.startsWith(QLatin1String("p_"))) {
    if (const SpecialLine* line = lines_.specialLineByTag(tag)) {
      return connection_page("special", line->toJson());
    }
  }
  return desktop;
}

Task<bool> AppRoot::waitForGlobals(QObject* guard) {
  // Checked before connecting, because the signal would not come again for a caller that arrives
  // late.
  if (globals_ready_) co_return true;
  if (guard == nullptr) co_return false;
  const auto start = [this, guard](std::function<void(bool)> done) {
    // With guard as the context object, Qt drops this connection once guard is destroyed, and the
    // second connection then ends the wait with false.
    connect(this, &AppRoot::globalsReadyChanged, guard, [done] { done(true); },
            Qt::SingleShotConnection);
    connect(guard, &QObject::destroyed, this, [done] { done(false); }, Qt::SingleShotConnection);
  };
  co_return co_await CallbackAwaiter<bool>(start);
}

// The state is a child of the page and is deleted with it. The launch holds it through a QPointer,
// which turns null at that moment instead of dangling.
QObject* AppRoot::startLaunch(QObject* page) {
  auto* state = new LaunchState(page != nullptr ? page : this);
  spawn(runLaunch(*this, QPointer<LaunchState>(state)));
  return state;
}

void AppRoot::refreshLines() {
  if (!user_.account()) return;
  spawn(lines_.refresh(user_.account()->uid));
}

namespace {

// Gives nothing when the param does not decode, the type is neither "share" nor "special", or the
// JSON does not make a line.
std::optional<SelectedLine> selectedFrom(const QString& type, const QString& param) {
  const auto doc = decodeParam(param);
  if (!doc) return std::nullopt;
  if (type == QLatin1String("share")) {
    if (auto n = NodeInfo::fromJson(*doc)) return SelectedLine::fromNodeInfo(*n);
  } else if (type == QLatin1String("special")) {
    if (auto s = SpecialLine::fromJson(*doc)) return SelectedLine::fromSpecialLine(*s);
  }
  return std::nullopt;
}

// Adding half the divisor before dividing rounds to the nearest whole; both sides are doubled to
// stay in integers. For 1536 by 1024: (3072 + 1024) / 2048 = 2, and -1536 gives -2 because the
// sign is put back last. The divisor must be positive and twice the value must fit in 64 bits.
qint64 roundedDivision(qint64 value, qint64 divisor) {
  // Halves away from zero.
  const qint64 magnitude = (std::abs(value) * 2 + divisor) / (2 * divisor);
  return value < 0 ? -magnitude : magnitude;
}

}  // namespace

void AppRoot::copyText(const QString& text) {
  if (auto* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
}

// The divisor is 1000 * 1024, so one unit is 1000 of megaOf's units, not 1024.
qint64 AppRoot::gigaOf(qint64 kib) { return roundedDivision(kib, 1024000); }
qint64 AppRoot::megaOf(qint64 kib) { return roundedDivision(kib, 1024); }

QVariantMap AppRoot::lineOf(const QString& type, const QString& param) const {
  const auto line = selectedFrom(type, param);
  if (!line) return {};
  return {{QStringLiteral("name"), line->name},
          {QStringLiteral("country"), line->contry},
          {QStringLiteral("tag"), line->tag},
          {QStringLiteral("outbound"), QString::fromUtf8(line->toJson())}};
}

// The line is selected and the status set to Connecting before the host is asked, so both already
// hold when this returns. A query that does not read changes nothing and sends nothing.
bool AppRoot::connectLine(const QString& type, const QString& param) {
  auto line = selectedFrom(type, param);
  if (!line) return false;
  ConnectionController& c = connection();
  c.setSelectedLine(line);
  c.startConnecting();
  const QByteArray outbound = line->toJson();
  if (settings().runMode == WindowsRunMode::Tun) {
    spawn(bridgeStartTun(ctx.bridge, outbound));
  } else {
    spawn(bridgeStartSystem(ctx.bridge, outbound));
  }
  return true;
}

void AppRoot::disconnectLine() {
  // The status moves to DisConnecting only once the stop call has finished, whatever its result;
  // until then it stays as it was.
  spawn(bridgeStop(ctx.bridge), [this](bool) { connection().startDisconnecting(); });
}

void AppRoot::pingLines(const QStringList& outbounds) { spawn(bridgePing(ctx.bridge, outbounds)); }

}  // namespace zorvik::app
