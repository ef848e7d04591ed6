/*
 * Holds the current notice and closes timed ones through a single-shot timer; set() cancels the
 * previous notice's timer first, so an old timeout cannot close a newer notice.
 */
#include "ui/src/notices.hpp"

namespace zorvik::app {

Notices::Notices(QObject* parent) : QObject(parent) {
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, &Notices::close);
}

void Notices::set(const QString& kind, const QString& text, const QString& icon, bool tap) {
  timer_.stop();
  kind_ = kind;
  text_ = text;
  icon_ = icon;
  tap_closes_ = tap;
  emit changed();
}

void Notices::showLoading(const QString& text, bool tapCloses, const QString& icon) {
  set(QStringLiteral("loading"), text, icon, tapCloses);
}

void Notices::showTimed(const QString& kind, const QString& text, int ms) {
  set(kind, text, kind == QLatin1String("error") ? QStringLiteral("error") : QString(), true);
  // Must follow set(), which stops the timer.
  timer_.start(ms);
}

void Notices::close() {
  // Nothing is shown, so no changed() is sent.
  if (kind_.isEmpty()) return;
  set({}, {}, {}, false);
}

void Notices::tap() {
  if (tap_closes_) close();
}

}  // namespace zorvik::app
