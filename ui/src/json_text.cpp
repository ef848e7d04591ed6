#include "ui/src/json_text.hpp"

#include <QJsonArray>
#include <QJsonDocument>

namespace zorvik::app {

QByteArray jsonText(const QJsonValue& value) {
  // Qt writes only documents: wrap the value in an array and take it back out.
  const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
  return wrapped.mid(1, wrapped.size() - 2);
}

void OrderedJson::key(const QString& key) {
  if (text_.size() > 1) text_ += ',';
  text_ += jsonText(key);
  text_ += ':';
}

OrderedJson& OrderedJson::add(const QString& k, const QJsonValue& value) {
  key(k);
  text_ += jsonText(value);
  return *this;
}

OrderedJson& OrderedJson::addRaw(const QString& k, const QByteArray& json) {
  key(k);
  text_ += json;
  return *this;
}

}  // namespace zorvik::app
