// App's view of the host: calls on the bridge channel and the texts of the
// event channel, as QML properties.
#pragma once

#include "macos/Runner/embedding/host_api.hpp"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace zorvik::app {

class AppBridge final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString statusText READ statusText NOTIFY statusTextChanged)
  Q_PROPERTY(QString lastReply READ lastReply NOTIFY lastReplyChanged)
  Q_PROPERTY(QStringList events READ events NOTIFY eventsChanged)

 public:
  AppBridge(embedding::HostApi& host, QObject* parent);
  ~AppBridge() override;

  QString statusText() const { return status_text_; }
  QString lastReply() const { return last_reply_; }
  QStringList events() const { return events_; }

  // Calls a bridge method; the answer lands in lastReply.
  Q_INVOKABLE void call(const QString& method, const QVariant& arguments = {});

 signals:
  void statusTextChanged();
  void lastReplyChanged();
  void eventsChanged();

 private:
  void on_event(const QString& text);

  embedding::HostApi& host_;
  embedding::MethodChannel* bridge_ = nullptr;
  embedding::EventChannel* events_channel_ = nullptr;
  QString status_text_ = QStringLiteral("Idle");
  QString last_reply_;
  QStringList events_;
};

}  // namespace zorvik::app
