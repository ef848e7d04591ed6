/*
 * Loads a client certificate with its key from one PEM file, builds the SSL configurations for
 * requests, and decides by pinned hash whether a certificate with chain errors is accepted.
 * TlsSettings reads the file on first need and keeps the outcome until another path is set. The
 * API configuration is the plain one plus that identity, if there is one. The pin check uses none
 * of this state and works only on its arguments.
 */
#include "ui/src/tls_policy.hpp"

#include "zorvik/build_settings.hpp"

#include <QCryptographicHash>
#include <QFile>
#include <QRegularExpression>

namespace zorvik::app {
namespace {

// Covers errors about who signed the certificate. Others, such as an expired date or a wrong host
// name, fall to the default and cannot be excused by a pin.
bool is_chain_of_trust_error(QSslError::SslError e) {
  switch (e) {
    case QSslError::SelfSignedCertificate:
    case QSslError::SelfSignedCertificateInChain:
    case QSslError::UnableToGetIssuerCertificate:
    case QSslError::UnableToGetLocalIssuerCertificate:
    case QSslError::UnableToVerifyFirstCertificate:
    case QSslError::CertificateUntrusted:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<ClientIdentity> loadClientIdentity(const QString& path) {
  QFile file(path);
  if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray pem = file.readAll();
  ClientIdentity id;
  id.chain = QSslCertificate::fromData(pem, QSsl::Pem);
  // The \1 makes the END label repeat the BEGIN label, so the match is one whole key block
  // wherever it stands among the certificates.
  static const QRegularExpression key_block(
      QStringLiteral("-----BEGIN ((?:RSA |EC )?PRIVATE KEY)-----[\\s\\S]*?-----END \\1-----"));
  const auto match = key_block.match(QString::fromLatin1(pem));
  if (id.chain.isEmpty() || !match.hasMatch()) return std::nullopt;
  const QByteArray key_pem = match.captured(0).toLatin1();
  // QSslKey must be told the algorithm, and a plain "PRIVATE KEY" label does not name it, so each
  // is tried until one parses.
  for (const auto algorithm : {QSsl::Ec, QSsl::Rsa, QSsl::Dsa}) {
    QSslKey key(key_pem, algorithm, QSsl::Pem, QSsl::PrivateKey);
    if (!key.isNull()) {
      id.key = key;
      return id;
    }
  }
  return std::nullopt;
}

TlsSettings::TlsSettings()
    : client_file_(QString::fromUtf8(settings::client_certificate_file.data(),
                                     settings::client_certificate_file.size())) {}

void TlsSettings::setClientCertificateFile(const QString& path) {
  client_file_ = path;
  client_loaded_ = false;
  client_.reset();
}

const std::optional<ClientIdentity>& TlsSettings::clientIdentity() {
  // The flag is separate from the value so that a failed load is remembered too, and the file is
  // not read again on each call.
  if (!client_loaded_) {
    client_loaded_ = true;
    client_ = loadClientIdentity(client_file_);
  }
  return client_;
}

QSslConfiguration TlsSettings::plainConfiguration() const {
  QSslConfiguration config = QSslConfiguration::defaultConfiguration();
  if (!extraCaCertificates.isEmpty()) config.addCaCertificates(extraCaCertificates);
  return config;
}

QSslConfiguration TlsSettings::apiConfiguration() {
  QSslConfiguration config = plainConfiguration();
  if (const auto& id = clientIdentity()) {
    config.setLocalCertificateChain(id->chain);
    config.setPrivateKey(id->key);
  }
  return config;
}

// Pins are compared by exact case, so they must be upper-case hex without separators.
QString certificateMd5(const QSslCertificate& certificate) {
  return QString::fromLatin1(
      QCryptographicHash::hash(certificate.toDer(), QCryptographicHash::Md5).toHex().toUpper());
}

bool checkPinnedCertificate(const QList<QSslError>& errors, const QSslCertificate& peer,
                            const QStringList& pins) {
  // With no errors there is nothing to excuse, so the answer is false even for a pinned
  // certificate.
  if (pins.isEmpty() || peer.isNull() || errors.isEmpty()) return false;
  for (const auto& e : errors) {
    if (!is_chain_of_trust_error(e.error())) return false;
  }
  return pins.contains(certificateMd5(peer), Qt::CaseSensitive);
}

}  // namespace zorvik::app
