// The one notice shown above every page: a loading overlay (stays until
// closed), an information, success or error notice (2 s), or a toast.
// Showing a notice replaces the one shown.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

namespace zorvik::app {

class Notices final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString kind READ kind NOTIFY changed)  // "", "loading", "info", "success", "error", "toast"
  Q_PROPERTY(QString text READ text NOTIFY changed)
  Q_PROPERTY(QString icon READ icon NOTIFY changed)  // "" (a spinner for loading) or "error"
  Q_PROPERTY(bool tapCloses READ tapCloses NOTIFY changed)

 public:
  static constexpr int notice_ms = 2000;

  explicit Notices(QObject* parent = nullptr);

  QString kind() const { return kind_; }
  QString text() const { return text_; }
  QString icon() const { return icon_; }
  bool tapCloses() const { return tap_closes_; }

  void showLoading(const QString& text, bool tapCloses, const QString& icon = {});
  Q_INVOKABLE void showInfo(const QString& text) { showTimed(QStringLiteral("info"), text, notice_ms); }
  Q_INVOKABLE void showSuccess(const QString& text) { showTimed(QStringLiteral("success"), text, notice_ms); }
  void showSuccessFor(const QString& text, int ms) { showTimed(QStringLiteral("success"), text, ms); }
  Q_INVOKABLE void showError(const QString& text) { showTimed(QStringLiteral("error"), text, notice_ms); }
  Q_INVOKABLE void showToast(const QString& text, int ms = notice_ms) { showTimed(QStringLiteral("toast"), text, ms); }
  Q_INVOKABLE void close();
  // A tap on the overlay: closes it where that is allowed.
  Q_INVOKABLE void tap();

 signals:
  void changed();

 private:
  void showTimed(const QString& kind, const QString& text, int ms);
  void set(const QString& kind, const QString& text, const QString& icon, bool tap);

  QString kind_;
  QString text_;
  QString icon_;
  bool tap_closes_ = false;
  QTimer timer_;
};

}  // namespace zorvik::app
