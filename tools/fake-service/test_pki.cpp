/*
 * Makes P-256 keys and X.509 certificates in memory with OpenSSL and hands them out as PEM text.
 * The constructor builds a CA and keeps its key and certificate in impl_, where issue() finds them
 * to sign with; self_signed() needs no object. All three go through make_cert(), which picks the
 * extensions by role. A failed step there gives a null pointer, which callers see as an empty
 * Identity.
 */
#include "tools/fake-service/test_pki.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace zorvik::fake {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

KeyPtr new_key() { return KeyPtr(EVP_EC_gen("P-256")); }

// The pointer leads into the BIO's own buffer, so the bytes are copied here before the caller
// frees the BIO.
QByteArray bio_text(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return QByteArray(data, static_cast<qsizetype>(len));
}

QByteArray cert_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  QByteArray out = bio_text(bio);
  BIO_free(bio);
  return out;
}

QByteArray key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  QByteArray out = bio_text(bio);
  BIO_free(bio);
  return out;
}

// `value` is in OpenSSL's configuration syntax. The context supplies the certificates from which
// "hash" and "keyid" are worked out. X509_add_ext stores a copy, so `ext` is freed either way.
bool add_ext(X509* cert, X509* issuer, int nid, const QByteArray& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.constData());
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Builds and signs one certificate; `issuer`/`issuer_key` null for self-signed.
CertPtr make_cert(const CertificateRequest& req, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                  bool is_ca) {
  CertPtr cert(X509_new());
  if (!cert) return nullptr;
  // The field counts from zero: 2 means version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clears the top bit, so the serial is positive and fits 16 bytes in DER without a leading zero;
  // 0xF3 becomes 0x73.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Days become seconds from now: the default -1 gives -86400, a start one day back that tolerates
  // a slow clock.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(req.valid_from_days) * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(req.valid_to_days) * 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  const QByteArray cn = req.common_name.toUtf8();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.constData()), -1, -1, 0);
  // A self-signed certificate is its own signer, so its subject must be filled in before it is
  // copied as issuer name.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));

  bool ok = add_ext(cert.get(), signer, NID_basic_constraints,
                    is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  // Hashes the public key, so X509_set_pubkey must come first. The CA gets this identifier too,
  // and "keyid" below copies it into issued certificates.
  ok = ok && add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer != nullptr) {
    ok = ok && add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  if (is_ca) {
    ok = ok && add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    ok = ok && add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth,clientAuth");
  }
  QStringList alt;
  for (const auto& ip : req.ip_addresses) alt << QStringLiteral("IP:") + ip;
  for (const auto& dns : req.dns_names) alt << QStringLiteral("DNS:") + dns;
  // The CA's request names no addresses or hosts, so it gets no subjectAltName.
  if (!alt.isEmpty()) {
    ok = ok && add_ext(cert.get(), signer, NID_subject_alt_name, alt.join(',').toUtf8());
  }
  if (!ok) return nullptr;
  // Signing comes last because the signature covers every field and extension set above.
  if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) <= 0) {
    return nullptr;
  }
  return cert;
}

}  // namespace

// Defined here to keep OpenSSL types out of the header; the destructor follows it because
// unique_ptr needs the complete type.
struct TestPki::Impl {
  KeyPtr key;
  CertPtr cert;
};

QSslCertificate Identity::certificate() const {
  return QSslCertificate(certificate_pem, QSsl::Pem);
}

QSslKey Identity::key() const { return QSslKey(key_pem, QSsl::Ec, QSsl::Pem, QSsl::PrivateKey); }

TestPki::TestPki() : impl_(std::make_unique<Impl>()) {
  impl_->key = new_key();
  // Leaving early keeps ca_ empty, which is what valid() tests.
  if (!impl_->key) return;
  CertificateRequest req;
  req.common_name = QStringLiteral("Zorvik Test CA");
  req.valid_to_days = 365;
  impl_->cert = make_cert(req, impl_->key.get(), nullptr, nullptr, true);
  if (!impl_->cert) return;
  ca_ = {cert_pem(impl_->cert.get()), key_pem(impl_->key.get())};
}

TestPki::~TestPki() = default;

Identity TestPki::issue(const CertificateRequest& request) const {
  // Needed because make_cert() would take a null issuer as a request for a self-signed
  // certificate.
  if (!valid()) return {};
  KeyPtr key = new_key();
  if (!key) return {};
  CertPtr cert = make_cert(request, key.get(), impl_->cert.get(), impl_->key.get(), false);
  if (!cert) return {};
  return {cert_pem(cert.get()), key_pem(key.get())};
}

Identity TestPki::self_signed(const CertificateRequest& request) {
  KeyPtr key = new_key();
  if (!key) return {};
  CertPtr cert = make_cert(request, key.get(), nullptr, nullptr, false);
  if (!cert) return {};
  return {cert_pem(cert.get()), key_pem(key.get())};
}

}  // namespace zorvik::fake
