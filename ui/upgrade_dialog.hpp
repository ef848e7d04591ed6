// The upgrade dialog that the Me tab's version entry opens.
#pragma once

#include "macos/Runner/embedding/plugins.hpp"
#include "ui/src/site_settings.hpp"

#include <QLocale>
#include <QObject>
#include <QString>

#include <optional>
#include <utility>

class QQuickItem;

namespace zorvik::app {

// What the dialog's "upgrade" button does: open the download page in the
// external browser. The dialog stays open.
class UpgradeActions final : public QObject {
  Q_OBJECT

 public:
  UpgradeActions(QString url, embedding::UrlLauncher* launcher, QObject* parent)
      : QObject(parent), url_(std::move(url)), launcher_(launcher) {}

  // False when there is no launcher, the address is not a valid absolute
  // URL, or the launcher refused it.
  Q_INVOKABLE bool upgrade();

 private:
  QString url_;
  embedding::UrlLauncher* launcher_;
};

// Texts of the active locale: the Chinese ones for any Chinese locale, the
// English ones otherwise.
bool usesChineseTexts(const QLocale& locale = QLocale());

// Opens the dialog over `context` (an item of the window it shows in) with
// the section's "version" as title and "note" as message; "upgrade" opens
// its "url" through `launcher`. Without a version section there is nothing
// to offer and no dialog opens. The dialog belongs to `context` and deletes
// itself once closed. Returns it, or null when none opened.
QObject* showUpgradeDialog(QQuickItem* context,
                           const std::optional<AppInfo::Version>& versionSection,
                           embedding::UrlLauncher* launcher);

}  // namespace zorvik::app
