// The payload cipher shared with the engine and the service: AES-256-CBC with
// PKCS7 padding, a zero IV and the build's payload key; the cipher text
// travels as standard Base64 with padding. The IV is fixed, so one text always
// gives one cipher text; stored host lists are compared that way.
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace zorvik::app {

QString encryptText(const QString& text);

// The plain text, with malformed UTF-8 replaced rather than refused; nothing
// when the input is not Base64 or does not decipher (length, padding).
std::optional<QString> decryptText(const QString& text);

// The same two on bytes, for file contents.
QByteArray encryptBytes(const QByteArray& plain);
std::optional<QByteArray> decryptBytes(const QByteArray& base64);

}  // namespace zorvik::app
