// Certificates and keys made at run time for tests and for the fake
// service: a throw-away CA, certificates it issues, and self-signed ones.
// Nothing here is ever written into the repository.
#pragma once

#include <QByteArray>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QStringList>

#include <memory>

namespace zorvik::fake {

struct Identity {
  QByteArray certificate_pem;
  QByteArray key_pem;  // PKCS#8, unencrypted
  QSslCertificate certificate() const;
  QSslKey key() const;
  // Certificate followed by key: the layout of a client-certificate file.
  QByteArray bundle_pem() const { return certificate_pem + key_pem; }
};

struct CertificateRequest {
  QString common_name;
  QStringList ip_addresses;  // subjectAltName IP entries
  QStringList dns_names;     // subjectAltName DNS entries
  int valid_from_days = -1;  // relative to now
  int valid_to_days = 30;
};

class TestPki {
 public:
  // A new CA with a fresh P-256 key. Empty identity on failure.
  TestPki();
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  bool valid() const { return !ca_.certificate_pem.isEmpty(); }
  const Identity& ca() const { return ca_; }
  Identity issue(const CertificateRequest& request) const;

  static Identity self_signed(const CertificateRequest& request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Identity ca_;
};

}  // namespace zorvik::fake
