// The host's modal alerts: Chinese texts, looked up in the localization
// table with the text itself as key (the text itself when there is no entry).
#pragma once

#include <QString>
#include <QStringList>

class QPixmap;

namespace zorvik {

struct AlertContent {
  QString message;
  QString informative;  // may be empty
  QStringList buttons;  // first to last
};

class Alerts {
 public:
  virtual ~Alerts() = default;
  // Shows the alert modally on the main thread; the index of the button
  // chosen (-1 when the alert was closed without one).
  virtual int run(const AlertContent& alert) = 0;
};

// The text for the current language: Chinese locales show the key itself.
QString localized(const QString& text);

// QMessageBox in the warning style. With ZORVIK_ALERT_ANSWER set (headless
// runs) the alert is drawn, saved as a PNG into ZORVIK_ALERT_PICTURES (when
// set), written to standard output and answered with that button.
class QtAlerts final : public Alerts {
 public:
  int run(const AlertContent& alert) override;
};

// The alert as it shows, drawn (for pictures of it).
QPixmap draw_alert(const AlertContent& alert);

// The alerts of the helper and of the install-location check.
namespace alert_text {
AlertContent install_helper();
AlertContent helper_broken(const QString& company, const QString& detail);
AlertContent move_to_install_location();
// The tunnel service waits for the user's approval, or for a restart.
AlertContent extension_user_approval();
AlertContent extension_reboot();
}  // namespace alert_text

}  // namespace zorvik
