// TLS settings shared by every REST request: the trust store, the client
// certificate that App can present, and the certificate pins that may let a
// self-signed or privately issued service certificate through.
#pragma once

#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>
#include <QSslKey>
#include <QString>
#include <QStringList>

#include <optional>

namespace zorvik::app {

struct ClientIdentity {
  QList<QSslCertificate> chain;  // leaf first
  QSslKey key;
};

// Reads a PEM file holding the certificate chain (leaf first) and its
// private key. Nothing when the file is missing or either part is absent or
// unreadable, or the key is encrypted.
std::optional<ClientIdentity> loadClientIdentity(const QString& path);

class TlsSettings {
 public:
  TlsSettings();  // the client certificate file of the build

  // Certificates trusted besides the system's roots (empty in the app).
  QList<QSslCertificate> extraCaCertificates;

  // The deployment file of the client certificate; empty for none. Read at
  // the first request that needs it.
  void setClientCertificateFile(const QString& path);
  const std::optional<ClientIdentity>& clientIdentity();

  // The REST client's configuration: system roots plus the extra ones, and
  // the client certificate when there is one.
  QSslConfiguration apiConfiguration();
  // A plain download's configuration: trust only, no client certificate.
  QSslConfiguration plainConfiguration() const;

 private:
  QString client_file_;
  bool client_loaded_ = false;
  std::optional<ClientIdentity> client_;
};

// 32 upper-case hex digits of the MD5 of the certificate's DER form.
QString certificateMd5(const QSslCertificate& certificate);

// Whether a certificate that failed validation may still be accepted: only
// when every error is a chain-of-trust error (self-signed, unknown issuer),
// so that the host name and the dates are still checked, and the
// certificate's digest equals one pin exactly. An empty pin list accepts
// nothing.
bool checkPinnedCertificate(const QList<QSslError>& errors, const QSslCertificate& peer,
                            const QStringList& pins);

}  // namespace zorvik::app
