/*
 * Prepares a QQuickView for the application: swaps the process-wide translator and default locale,
 * publishes the root and its helper objects as QML context properties, then loads the root page.
 * The properties are set before the source, so the page's bindings can resolve them when they are
 * first evaluated. The translator is global to the application and not tied to a view, so it
 * belongs in place before the page's texts are made.
 */
#include "ui/app_view.hpp"

#include "ui/src/service_pages.hpp"
#include "ui/upgrade_dialog.hpp"
#include "ui/src/page_actions.hpp"

#include <QCoreApplication>
#include <QLocale>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickView>
#include <QTranslator>

namespace zorvik::app {

QObject* AppShell::openUpgradeDialog(QQuickItem* context) {
  return showUpgradeDialog(context, root_.settings().appInfo.version, launcher_);
}

bool installTranslations(const QString& locale) {
  // Kept between calls so that the next call can take the earlier translator out before it is
  // deleted.
  static QTranslator* installed = nullptr;
  if (installed != nullptr) {
    QCoreApplication::removeTranslator(installed);
    delete installed;
    installed = nullptr;
  }
  // Numbers and dates follow the language of the texts.
  QLocale::setDefault(QLocale(locale == QLatin1String("zh") ? QLocale::Chinese : QLocale::English));
  if (locale != QLatin1String("zh")) return true;
  auto* translator = new QTranslator;
  // On failure no translator is left installed, although the default locale has already changed to
  // Chinese.
  if (!translator->load(QStringLiteral(":/i18n/zorvik_zh.qm"))) {
    delete translator;
    return false;
  }
  QCoreApplication::installTranslator(translator);
  installed = translator;
  return true;
}

bool showAppRoot(QQuickView& view, AppRoot& root, AppShell& shell) {
  view.rootContext()->setContextProperty(QStringLiteral("app"), &root);
  view.rootContext()->setContextProperty(QStringLiteral("shell"), &shell);
  // The account and service pages' states, made per page.
  view.rootContext()->setContextProperty(QStringLiteral("acct"), new ServicePages(root, &view));
  // The pages' actions live as long as the root.
  auto* pages = root.findChild<PageActions*>(QString(), Qt::FindDirectChildrenOnly);
  // A second call with the same root finds the earlier child and does not make another.
  if (pages == nullptr) pages = new PageActions(root, &root);
  view.rootContext()->setContextProperty(QStringLiteral("pages"), pages);
  view.setResizeMode(QQuickView::SizeRootObjectToView);
  view.setSource(QUrl(QStringLiteral("qrc:/Zorvik/App/qml/Main.qml")));
  if (view.status() != QQuickView::Ready) {
    for (const auto& e : view.errors()) qWarning("%s", qPrintable(e.toString()));
    return false;
  }
  return true;
}

}  // namespace zorvik::app
