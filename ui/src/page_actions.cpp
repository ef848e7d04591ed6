/*
 * Turns page gestures into changes of the app's models, calls to the engine bridge and moves of
 * the router. A line travels between pages as a type, "share" or "special", together with its JSON
 * in base64: goToConnection() packs it, and the calls that take a type and a param unpack it. Slow
 * work is spawned, and its callbacks hold a QPointer to this object, and in places to the page,
 * because either can be gone when the reply comes. Settings are written straight into the settings
 * model's fields, so notify() has to follow before pages hear of them.
 */
#include "ui/src/page_actions.hpp"

#include "ui/src/bridge_calls.hpp"
#include "ui/src/engine_config.hpp"
#include "ui/src/manual_rules.hpp"

#include <QCoreApplication>
#include <QFile>
#include <QUrl>

namespace zorvik::app {

namespace {

// The type decides which record the decoded JSON is read as, since the JSON is not asked what it
// is. An unknown type, an undecodable param or JSON that does not fit the record all give nullopt,
// so callers need only one check.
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


}  // namespace

PageActions::PageActions(AppRoot& root, QObject* parent) : QObject(parent), root_(root) {
  // Read once here and then kept in step by chooseDns(); empty when no choice has been stored.
  dns_key_ = root_.ctx.prefs.getString(pref::dns_addr).value_or(QString());
  // Forwards the settings model's signal as this object's own. The revision is raised first, so a
  // slot that reads it sees the new number.
  connect(&root_.settings(), &SettingsModel::changed, this, [this] {
    ++settings_revision_;
    emit settingsChanged();
  });
}


int PageActions::proxyMode() const { return codeOf(root_.settings().config.ctl.proxy_mode); }

// Unpacks the same type and param as selectedFrom(), but for display: besides the fields to show
// it gives the tag and the outbound JSON. An empty map means that the line could not be read.
QVariantMap PageActions::pageLine(const QString& type, const QString& param) const {
  const auto doc = decodeParam(param);
  if (!doc) return {};
  QVariantMap out;
  if (type == QLatin1String("share")) {
    const auto n = NodeInfo::fromJson(*doc);
    if (!n) return {};
    out = {{QStringLiteral("kind"), type}, {QStringLiteral("name"), n->node_name},
           {QStringLiteral("country"), n->country}, {QStringLiteral("bandwidth"), n->bandwidth}};
    const auto s = SelectedLine::fromNodeInfo(*n);
    out.insert(QStringLiteral("tag"), s.tag);
    out.insert(QStringLiteral("outbound"), QString::fromUtf8(s.toJson()));
  } else if (type == QLatin1String("special")) {
    const auto l = SpecialLine::fromJson(*doc);
    if (!l) return {};
    out = {{QStringLiteral("kind"), type},          {QStringLiteral("name"), l->package_name},
           {QStringLiteral("country"), l->country}, {QStringLiteral("bandwidth"), l->bandwidth},
           {QStringLiteral("addr"), l->addr},       {QStringLiteral("remain"), l->remain}};
    const auto s = SelectedLine::fromSpecialLine(*l);
    out.insert(QStringLiteral("tag"), s.tag);
    out.insert(QStringLiteral("outbound"), QString::fromUtf8(s.toJson()));
  } else {
    return {};
  }
  // Added after the branches because both kinds of line put their country under the same key.
  out.insert(QStringLiteral("flag"), countryFlagAsset(out.value(QStringLiteral("country")).toString()));
  return out;
}

void PageActions::openConnectionPage(const QString& type, const QString& param) {
  // A param that cannot be read leaves the earlier selection as it was.
  if (auto line = selectedFrom(type, param)) root_.connection().setSelectedLine(line);
}

// Takes the outbound by value, so the coroutine owns its copy and does not depend on the caller's
// variable across the await. The run mode is read here rather than passed in, so callers must set
// it before they start.
Task<bool> PageActions::startIn(QByteArray outbound) {
  if (root_.settings().runMode == WindowsRunMode::Tun) {
    co_return co_await bridgeStartTun(root_.ctx.bridge, outbound);
  }
  co_return co_await bridgeStartSystem(root_.ctx.bridge, outbound);
}

void PageActions::connectLine(QObject* page, const QString& type, const QString& param) {
  const auto line = selectedFrom(type, param);
  if (!line) {
    root_.router().go(QStringLiteral("/home"));
    return;
  }
  // The status moves before the engine is asked, so pages show the attempt without waiting for the
  // reply.
  root_.connection().startConnecting();
  QPointer<QObject> guard(page);
  QPointer<PageActions> self(this);
  spawn(startIn(line->toJson()), [guard, self](bool ok) {
    // Success needs no step here. A failure is logged even if the page has closed, but
    // startFailed() is sent only while the page that asked still exists.
    if (ok || self == nullptr) return;
    logError(QStringLiteral("start failed"));
    if (guard != nullptr) emit self->startFailed();
  });
}

void PageActions::connectButton(QObject* page, const QString& type, const QString& param) {
  ConnectionController& c = root_.connection();
  logDebug(QStringLiteral("status:") + toString(c.status()));
  // Only Idle and Connected react to the button; a press during another status is dropped, so it
  // cannot start or stop the engine a second time midway.
  switch (c.status()) {
    case ZorvikStatus::Idle: {
      const auto& account = root_.user().account();
      // Both allowances count together: 0 + 5 may connect, 0 + 0 may not. Without an account the
      // sum is 0, which turns shared lines away here, while a dedicated line goes on whatever the
      // sum is.
      const qint64 traffic = account ? account->flow + account->pflow : 0;
      if (type == QLatin1String("share") && traffic < 1) {
        root_.notices().showInfo(QCoreApplication::translate("Zorvik", "Your traffic has been consumed."));
        root_.router().go(QStringLiteral("/home"));
        return;
      }
      connectLine(page, type, param);
      return;
    }
    case ZorvikStatus::Connected:
      disconnect();
      return;
    default:
      return;
  }
}

bool PageActions::backTaken() const { return root_.connection().isConnected(); }

void PageActions::disconnect() {
  // Marks the status first, then sends the stop; the engine's reply is not used.
  root_.connection().startDisconnecting();
  spawn(bridgeStop(root_.ctx.bridge));
}

void PageActions::switchRunMode(QObject* page, const QString& type, const QString& param, bool on) {
  const WindowsRunMode mode = on ? WindowsRunMode::Tun : WindowsRunMode::System;
  // The choice is stored and announced even when nothing is connected, in which case it takes
  // effect at the next start. Setting runMode before the restart below matters, because startIn()
  // reads it to pick the engine call.
  root_.ctx.prefs.setString(pref::win_run_mode, on ? QStringLiteral("tun") : QStringLiteral("system"));
  root_.settings().runMode = mode;
  root_.settings().notify();
  logDebug(QStringLiteral("windows tun mode :") + (on ? QStringLiteral("true") : QStringLiteral("false")));
  if (!root_.connection().isConnected()) return;
  const auto line = selectedFrom(type, param);
  if (!line) {
    root_.router().go(QStringLiteral("/home"));
    return;
  }
  // Turned into bytes now and copied through both callbacks, because `line` is a local that is
  // gone by the time they run.
  const QByteArray outbound = line->toJson();
  QPointer<PageActions> self(this);
  // The restart waits for the stop to answer and then for restart_pause_ms more. It goes ahead
  // whatever the stop reported, since the callback ignores its argument.
  spawn(bridgeStop(root_.ctx.bridge), [self, outbound](bool) {
    QTimer::singleShot(restart_pause_ms, self, [self, outbound] {
      if (self == nullptr) return;
      self->root_.connection().startConnecting();
      // The reply is not shown on this path.
      spawn(self->startIn(outbound));
    });
  });
  Q_UNUSED(page);
}

void PageActions::chooseProxyMode(int code) {
  const auto mode = proxyModeFromCode(code);
  // DIRECT is a known mode but is not offered as a choice, so it is dropped in the same way as an
  // unknown code.
  if (!mode || *mode == ProxyMode::DIRECT) return;
  logDebug(QStringLiteral("Proxy model onchange:") + toString(*mode));
  root_.settings().config.ctl.proxy_mode = *mode;
  root_.settings().notify();
  // This changes the mode for the running app and tells the engine, but stores nothing.
  // saveDefaultProxyMode() is the counterpart: it stores the mode as a preference and does not
  // call the engine.
  spawn(bridgeSetProxyPolicy(root_.ctx.bridge, code));
}

void PageActions::pingLine(const QString& outbound) {
  if (outbound.isEmpty()) return;
  root_.pingLines({outbound});
}

bool PageActions::openHome() {
  root_.connection().resumeEvents();
  // True while the guide is still to be shown: the site settings ask for it and acknowledgeGuide()
  // has not yet stored its flag. Events are resumed in either case.
  return !root_.ctx.prefs.getBool(pref::introduce) && root_.settings().appInfo.control.risk_notify;
}

void PageActions::acknowledgeGuide() { root_.ctx.prefs.setBool(pref::introduce, true); }

QString PageActions::checkForUpdate() {
  SettingsModel& s = root_.settings();
  if (s.updateChecked) return {};
  // Set before the version is looked at, so a call that finds no version section also counts as
  // the check. Later calls return empty text until resetUpdateCheck() clears the flag.
  s.updateChecked = true;
  if (!s.appInfo.version) return {};
  const auto& v = *s.appInfo.version;
  switch (updateDialogFor(root_.appVersion(), v.version, v.min_version,
                          root_.ctx.prefs.getString(pref::skip_update_version))) {
    case UpdateDialog::NewVersion: return QStringLiteral("new");
    case UpdateDialog::Required: return QStringLiteral("required");
    case UpdateDialog::None: return {};
  }
  return {};
}

void PageActions::skipVersion(const QString& version) {
  // checkForUpdate() reads this text back and passes it to updateDialogFor() with the versions.
  root_.ctx.prefs.setString(pref::skip_update_version, version);
}

bool PageActions::openDownloadPage() {
  const auto& v = root_.settings().appInfo.version;
  auto* launcher = root_.ctx.plugins.url_launcher;
  if (!v || launcher == nullptr) return false;
  // Strict parsing makes a malformed address invalid instead of having Qt repair it, so the checks
  // below judge the text as the service sent it.
  const QUrl url(v->url, QUrl::StrictMode);
  // An address from the service is opened only over https.
  if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) {
    logError(QStringLiteral("download url refused"));
    return false;
  }
  return launcher->open(url);
}

void PageActions::goToConnection(QObject* page, const QString& type, const QByteArray& json) {
  if (page == nullptr) return;
  // Here `param` is the line's JSON in base64, the form decodeParam() reads on the other side.
  // `type` must match the record that produced the JSON, or the line cannot be read back properly.
  root_.router().go(Router::locationWith(QStringLiteral("/zorvik"),
                                         {{QStringLiteral("type"), type},
                                          {QStringLiteral("auto"), QStringLiteral("true")},
                                          {QStringLiteral("param"), base64OfUtf8(json)}}));
}

// The model's quick node id starts at 0, so the quick line stays hidden until a catalogue brings
// an id of 1 or more.
bool PageActions::quickLineShown() const { return root_.lines().quickNode() >= 1; }

void PageActions::quickConnect(QObject* page) {
  LineListModel& lines = root_.lines();
  // Dedicated lines take precedence: as soon as there is one, the catalogue's quick node is not
  // looked at. A shared line is checked against the account's plan, a dedicated line against its
  // own record.
  if (lines.specialLines().empty()) {
    const NodeInfo* line = lines.quickLine();
    if (line == nullptr) return;
    const PlanDialog d = checkSharedLinePlan(root_.user().account());
    if (d != PlanDialog::None) {
      emit planDialog(nameOf(d));
      return;
    }
    goToConnection(page, QStringLiteral("share"), line->toJson());
    return;
  }
  const SpecialLine* line = lines.firstDedicatedLine();
  // Only the first dedicated line is considered. If its status is 0 the call ends without a
  // dialog, even when a second line has status 1.
  if (line == nullptr || line->status <= 0) return;
  const PlanDialog d = checkDedicatedLine(*line);
  if (d != PlanDialog::None) {
    emit planDialog(nameOf(d));
    return;
  }
  goToConnection(page, QStringLiteral("special"), line->toJson());
}

void PageActions::refreshLines(QObject* page) {
  const auto& account = root_.user().account();
  root_.notices().showLoading(QStringLiteral("loading"), false);
  root_.notices().showInfo(QCoreApplication::translate("Zorvik", "Loading..."));
  if (!account) {
    root_.notices().close();
    return;
  }
  QPointer<QObject> guard(page);
  QPointer<PageActions> self(this);
  spawn(root_.lines().refresh(account->uid), [guard, self](bool ok) {
    // After the request this object or the page may be gone. In either case the callback shows
    // nothing, so an error does not appear over a page that did not ask for the lines.
    if (self == nullptr) return;
    if (guard == nullptr) return;
    self->root_.notices().close();
    if (!ok) self->root_.notices().showError(QCoreApplication::translate("Zorvik", "Network Error"));
  });
}

void PageActions::loadLinesIfEmpty(QObject* page) {
  LineListModel& lines = root_.lines();
  // One line of either kind is enough to skip the load, so returning to the page does not fetch
  // the catalogue again.
  if (lines.sharedLineCount() > 0 || !lines.specialLines().empty()) return;
  const auto& account = root_.user().account();
  if (!account) return;
  // Copied because the load starts only on a later turn of the event loop, when the account may
  // have been replaced or cleared.
  const qint64 uid = account->uid;
  QPointer<QObject> guard(page);
  QPointer<PageActions> self(this);
  // A zero delay lets the current call finish before the notice appears and the request starts.
  // The page is checked at that point and once more when the reply arrives.
  QTimer::singleShot(0, this, [guard, self, uid] {
    if (self == nullptr || guard == nullptr) return;
    self->root_.notices().showInfo(QCoreApplication::translate("Zorvik", "Loading..."));
    spawn(self->root_.lines().refresh(uid), [guard, self](bool ok) {
      if (self == nullptr || guard == nullptr) return;
      self->root_.notices().close();
      if (!ok) self->root_.notices().showError(QCoreApplication::translate("Zorvik", "Network Error"));
    });
  });
}

QVariantList PageActions::specialLines() const {
  QVariantList out;
  for (const auto& l : root_.lines().specialLines()) {
    // The name is the user's remark if there is one, otherwise the package name, so a line renamed
    // through renameSpecialLine() shows its new name here.
    out << QVariantMap{{QStringLiteral("id"), l.id},
                       {QStringLiteral("name"), l.node_name.isEmpty() ? l.package_name : l.node_name},
                       {QStringLiteral("country"), l.country},
                       {QStringLiteral("addr"), l.addr},
                       {QStringLiteral("remain"), l.remain},
                       {QStringLiteral("status"), l.status},
                       {QStringLiteral("bandwidth"), l.bandwidth},
                       {QStringLiteral("tag"), l.tag()}};
  }
  return out;
}

bool PageActions::specialTeaserShown() const {
  return root_.lines().specialLines().empty() && root_.settings().appInfo.control.special_node_null_notice;
}

void PageActions::pingGroup(const QString& nodetype) {
  QStringList outbounds;
  for (const auto& g : root_.lines().groups()) {
    if (g.first != nodetype) continue;
    // The whole group is gathered first and handed over in a single pingLines() call, in catalogue
    // order.
    for (const auto& line : g.second) outbounds << QString::fromUtf8(SelectedLine::fromNodeInfo(line).toJson());
  }
  root_.pingLines(outbounds);
}

void PageActions::openSharedLine(QObject* page, const QString& tag) {
  const NodeInfo* line = root_.lines().sharedLineByTag(tag);
  if (line == nullptr) return;
  // A refused plan sends the dialog's name to the page and stops before the router moves, so the
  // connection page is not reached.
  const PlanDialog d = checkSharedLinePlan(root_.user().account());
  if (d != PlanDialog::None) {
    emit planDialog(nameOf(d));
    return;
  }
  goToConnection(page, QStringLiteral("share"), line->toJson());
}

void PageActions::openSpecialLine(QObject* page, const QString& tag) {
  const SpecialLine* line = root_.lines().specialLineByTag(tag);
  if (line == nullptr) return;
  // The check needs only the line, not the account, unlike the one in openSharedLine().
  const PlanDialog d = checkDedicatedLine(*line);
  if (d != PlanDialog::None) {
    emit planDialog(nameOf(d));
    return;
  }
  goToConnection(page, QStringLiteral("special"), line->toJson());
}

void PageActions::saveDefaultProxyMode(int code) {
  const auto mode = proxyModeFromCode(code);
  if (!mode || *mode == ProxyMode::DIRECT) return;
  root_.ctx.prefs.setString(pref::proxy_model, prefTextOf(*mode));
  root_.settings().config.ctl.proxy_mode = *mode;
  root_.settings().notify();
}

void PageActions::chooseDns(const QString& key) {
  // Ignores an empty key, the key already in use and a key that is not a preset, so choosing the
  // same entry twice neither writes the preference nor repeats the notice.
  if (key.isEmpty() || key == dns_key_ || !isDnsPreset(key)) return;
  root_.ctx.prefs.setString(pref::dns_addr, key);
  dns_key_ = key;
  // Sent directly because the key is kept in this object and not in the settings model.
  emit settingsChanged();
  root_.notices().showSuccess(QCoreApplication::translate("Zorvik", "Edit successful. It will take effect after restarting the app."));
}

QStringList PageActions::manualRules() const { return loadManualRules(root_.ctx); }

bool PageActions::addRule(const QString& input, const QString& policy) {
  // Empty input is refused silently, while text that gives no rule line brings an error notice.
  if (input.isEmpty()) return false;
  const auto line = ruleLineOf(input, policy);
  if (!line) {
    root_.notices().showError(QCoreApplication::translate("Zorvik", "please input valid domain"));
    return false;
  }
  QPointer<PageActions> self(this);
  spawn(appendManualRule(root_.ctx, *line), [self](bool ok) {
    if (self == nullptr) return;
    if (ok) {
      self->root_.notices().showSuccess(QCoreApplication::translate("Zorvik", "Edit successful. It will take effect after restarting the app."));
    } else {
      self->root_.notices().showError(QCoreApplication::translate("Zorvik", "Failed"));
    }
    // Raised after a failure too, so pages read the rules again whichever way the write ended.
    ++self->rules_revision_;
    emit self->rulesChanged();
  });
  // True means only that the input was accepted and the write was spawned; its result comes later
  // through the notice and rulesChanged().
  return true;
}

void PageActions::removeRule(const QString& value) {
  QPointer<PageActions> self(this);
  // The result arrives as in addRule(): a notice first, then a new revision and rulesChanged(), on
  // failure as well.
  spawn(removeManualRule(root_.ctx, value), [self](bool ok) {
    if (self == nullptr) return;
    if (ok) {
      self->root_.notices().showSuccess(QCoreApplication::translate("Zorvik", "Edit successful. It will take effect after restarting the app."));
    } else {
      self->root_.notices().showError(QCoreApplication::translate("Zorvik", "Failed"));
    }
    ++self->rules_revision_;
    emit self->rulesChanged();
  });
}

QString PageActions::assetText(const QString& path) {
  // Only texts that passed the path check and were read get into the cache, so a hit can be
  // returned before that check. A failed read is not remembered, and the next call tries the disk
  // again.
  if (const auto it = assets_.constFind(path); it != assets_.constEnd()) return *it;
  // Only the app's own documents: a plain relative name under assets/doc.
  if (!path.startsWith(QLatin1String("assets/doc/")) || path.contains(QLatin1String(".."))) return {};
  // The Chinese edition of a document, where the app has one.
  QFile file(documentRoot + path);
  if (root_.locale() == QLatin1String("zh")) {
    // The prefix "assets/doc/" has 11 characters, so mid(11) keeps what follows it:
    // "assets/doc/terms.md" becomes "assets/doc/zh/terms.md". If that file does not exist, the
    // default edition is opened.
    const QString zh = documentRoot + QStringLiteral("assets/doc/zh/") + path.mid(11);
    if (QFile::exists(zh)) file.setFileName(zh);
  }
  if (!file.open(QIODevice::ReadOnly)) return {};
  const QString text = QString::fromUtf8(file.readAll());
  assets_.insert(path, text);
  return text;
}

QString PageActions::inviteText() const {
  const auto& account = root_.user().account();
  // Without an account the code is empty and the rest of the text is still built.
  const QString code = account ? account->inviter : QString();
  const QString site = root_.settings().appInfo.sys.web_side;
  if (root_.locale() == QLatin1String("zh")) {
    return QStringLiteral("我正在使用Zorvik.\n我的邀请码是:") + code + QStringLiteral("\n他家的官网是:") + site +
           QStringLiteral("\n下载安装后，在[我的-账号绑定]里，填写我的邀请码，你可以获得更多试用福利!");
  }
  return QStringLiteral("I am using Zorvikt and my invitation code is: \n") + code +
         QStringLiteral("The official website  is: \n") + site +
         QStringLiteral("After downloading and installing, in [Me - Account Binding], fill in my "
                        "invitation code and you can get more trial benefits!");
}

void PageActions::copyWithNotice(const QString& text) {
  AppRoot::copyText(text);
  root_.notices().showSuccess(QCoreApplication::translate("Zorvik", "Copied"));
}

// Gives pages just these three fields by name; another key returns empty text.
QString PageActions::sysText(const QString& key) const {
  const auto& sys = root_.settings().appInfo.sys;
  if (key == QLatin1String("email")) return sys.email;
  if (key == QLatin1String("telegram")) return sys.telegram;
  if (key == QLatin1String("web_side")) return sys.web_side;
  return {};
}

}  // namespace zorvik::app
