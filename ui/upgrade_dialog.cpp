/*
 * Creates the upgrade dialog from its QML component and connects its upgrade button to the
 * external browser. showUpgradeDialog passes the version texts, the language choice and an
 * UpgradeActions object as initial properties, then opens the dialog. A press on the button comes
 * back to upgrade(), which checks the address before the launcher gets it.
 */
#include "ui/upgrade_dialog.hpp"

#include "ui/src/app_globals.hpp"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QUrl>
#include <QVariantMap>

namespace zorvik::app {

bool UpgradeActions::upgrade() {
  if (launcher_ == nullptr) return false;
  // Strict parsing reports a malformed address as invalid instead of repairing it;
  // "download/z.dmg" parses but has no scheme, so it counts as relative.
  const QUrl url(url_, QUrl::StrictMode);
  if (!url.isValid() || url.isRelative()) {
    logError(QStringLiteral("upgrade url is not usable"));
    return false;
  }
  return launcher_->open(url);
}

bool usesChineseTexts(const QLocale& locale) { return locale.language() == QLocale::Chinese; }

QObject* showUpgradeDialog(QQuickItem* context,
                           const std::optional<AppInfo::Version>& versionSection,
                           embedding::UrlLauncher* launcher) {
  if (context == nullptr || !versionSection) return nullptr;
  QQmlEngine* engine = qmlEngine(context);
  if (engine == nullptr) return nullptr;

  QQmlComponent component(engine, QUrl(QStringLiteral("qrc:/Zorvik/App/qml/UpgradeDialog.qml")));
  if (component.isError()) {
    for (const auto& e : component.errors()) logError(e.toString());
    return nullptr;
  }
  // Has no parent yet, because the dialog that will own it does not exist; if creation fails, it
  // must be deleted by hand.
  auto* actions = new UpgradeActions(versionSection->url, launcher, nullptr);
  QObject* dialog = component.createWithInitialProperties(
      {{QStringLiteral("parent"), QVariant::fromValue(context)},
       {QStringLiteral("title"), versionSection->version},
       {QStringLiteral("message"), versionSection->note},
       {QStringLiteral("chinese"), usesChineseTexts()},
       {QStringLiteral("actions"), QVariant::fromValue<QObject*>(actions)}},
      qmlContext(context));
  if (dialog == nullptr) {
    for (const auto& e : component.errors()) logError(e.toString());
    delete actions;
    return nullptr;
  }
  actions->setParent(dialog);
  // The page owns it until it closes; then it goes, so that every opening
  // starts afresh.
  QQmlEngine::setObjectOwnership(dialog, QQmlEngine::CppOwnership);
  dialog->setParent(context);
  QObject::connect(dialog, SIGNAL(closed()), dialog, SLOT(deleteLater()));
  QMetaObject::invokeMethod(dialog, "open");
  return dialog;
}

}  // namespace zorvik::app
