// Puts the app root into a view: the translations of its language, the
// root and the shell actions as the pages' `app` and `shell`, and the
// root page.
#pragma once

#include "macos/Runner/embedding/plugins.hpp"
#include "ui/src/app_root.hpp"

#include <QObject>
#include <QString>

class QQuickItem;
class QQuickView;

namespace zorvik::app {

// What the pages ask of App beyond the models: dialogs over a page.
class AppShell final : public QObject {
  Q_OBJECT

 public:
  AppShell(AppRoot& root, embedding::UrlLauncher* launcher, QObject* parent = nullptr)
      : QObject(parent), root_(root), launcher_(launcher) {}

  // The upgrade dialog for the site's version section, over `context`.
  Q_INVOKABLE QObject* openUpgradeDialog(QQuickItem* context);

 private:
  AppRoot& root_;
  embedding::UrlLauncher* launcher_;
};

// Installs the Chinese translation for "zh" (replacing an earlier one);
// English is the source language. Also makes the language the default
// locale for numbers and dates. False when the compiled translation is
// missing.
bool installTranslations(const QString& locale);

// Sets the root page into `view`; false (errors logged) when it does not load.
bool showAppRoot(QQuickView& view, AppRoot& root, AppShell& shell);

}  // namespace zorvik::app
