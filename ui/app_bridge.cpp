/*
 * Turns the host's replies and event texts into strings that QML can bind to. call() sends a
 * method and its answer returns through describe() into last_reply_; on_event() logs each text,
 * and two of them also move the status. Either channel may be null, and then its half stays
 * silent.
 */
#include "ui/app_bridge.hpp"

#include <QPointer>

namespace zorvik::app {
namespace {

// Events kept for the page; older ones scroll away.
constexpr qsizetype kept_events = 50;

QString describe(const embedding::MethodResult& result) {
  switch (result.kind()) {
    case embedding::MethodResult::Kind::success:
      return result.value().toString();
    case embedding::MethodResult::Kind::error:
      return QStringLiteral("error ") + result.error_code();
    case embedding::MethodResult::Kind::not_implemented:
      return QStringLiteral("not implemented");
  }
  return {};
}

}  // namespace

AppBridge::AppBridge(embedding::HostApi& host, QObject* parent)
    : QObject(parent), host_(host),
      bridge_(host.method_channel(QStringLiteral("vantel.zorvi/bridge"))),
      events_channel_(host.event_channel(QStringLiteral("vantel.zorvi/event"))) {
  if (events_channel_ != nullptr) {
    QPointer<AppBridge> self(this);
    events_channel_->listen({}, [self](const QVariant& event) {
      if (self) self->on_event(event.toString());
    });
  }
}

AppBridge::~AppBridge() {
  if (events_channel_ != nullptr) events_channel_->cancel();
}

void AppBridge::call(const QString& method, const QVariant& arguments) {
  if (bridge_ == nullptr) return;
  // A reply may come after this object is gone, so the callback holds a guarded pointer, not this.
  QPointer<AppBridge> self(this);
  bridge_->invoke(method, arguments, [self, method](const embedding::MethodResult& result) {
    if (!self) return;
    self->last_reply_ = method + QStringLiteral(" -> ") + describe(result);
    emit self->lastReplyChanged();
  });
}

void AppBridge::on_event(const QString& text) {
  events_.append(text);
  // Drops from the front: with 51 texts, one goes and the newest 50 stay.
  if (events_.size() > kept_events) events_.remove(0, events_.size() - kept_events);
  emit eventsChanged();
  if (text == QLatin1String("Started|")) {
    status_text_ = QStringLiteral("Connected");
  } else if (text == QLatin1String("Terminal|")) {
    status_text_ = QStringLiteral("Idle");
  } else {
    // Other texts leave the status alone, so no signal is due.
    return;
  }
  emit statusTextChanged();
}

}  // namespace zorvik::app
