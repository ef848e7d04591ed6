// JSON objects written with their keys in a fixed order (Qt's own JSON
// objects sort their keys). Values are any Qt JSON value or a nested text
// that is already JSON.
#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>

namespace zorvik::app {

class OrderedJson {
 public:
  OrderedJson& add(const QString& key, const QJsonValue& value);
  // `json` must be one complete JSON value.
  OrderedJson& addRaw(const QString& key, const QByteArray& json);
  QByteArray text() const { return text_ + '}'; }

 private:
  void key(const QString& key);
  QByteArray text_ = "{";
};

// One JSON value as compact text.
QByteArray jsonText(const QJsonValue& value);

}  // namespace zorvik::app
