/*
 * Turns stored certificate texts into DER chains and private keys. A stored item becomes PEM
 * through base64 decoding, an XOR with one key byte and a UTF-8 check; PemReader then walks its
 * sections, and the parsers pick the ones they want by label. client_auth_from_stored joins a
 * chain and a key made that way. The built-in items sit in function-local statics, so their
 * outcome, success or failure, is fixed for the process. Failures travel as CertError texts.
 */
#include "relay/tls/cert.hpp"

#include "common/crypto/base64.hpp"
#include "common/utf8.hpp"
#include "zorvik/build_settings.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <optional>
#include <stdexcept>

namespace zorvik::cert {
namespace {

// Takes the newest entry of OpenSSL's per-thread error queue and empties the queue, so that an old
// error is not reported for a later failure. Call it right after the failing call, on the same
// thread.
std::string openssl_error_text() {
  const unsigned long e = ERR_peek_last_error();
  std::string text;
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text = buf;
  } else {
    text = "unknown error";
  }
  ERR_clear_error();
  return text;
}

struct BioFree {
  void operator()(BIO* b) const noexcept { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// One PEM section: its label and decoded body.
struct PemItem {
  std::string name;
  Der body;
};

// Reads the sections of a PEM text one after another. nullopt at the end of
// the text; an error text for a malformed section.
class PemReader {
 public:
  // The BIO reads pem in place without copying it, so the text must outlive the reader.
  explicit PemReader(std::string_view pem)
      : bio_(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))) {}

  CertResult<std::optional<PemItem>> next() {
    if (!bio_) return CertError{"out of memory"};
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // The end of the text is told from a broken section by the last queued error alone, so stale
    // entries have to go first.
    ERR_clear_error();
    if (PEM_read_bio(bio_.get(), &name, &header, &data, &len) != 1) {
      const unsigned long e = ERR_peek_last_error();
      if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return std::optional<PemItem>();
      }
      return CertError{openssl_error_text()};
    }
    PemItem item{name, Der(data, data + len)};
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    return std::optional<PemItem>(std::move(item));
  }

 private:
  BioPtr bio_;
};

bool is_certificate_label(std::string_view name) {
  return name == "CERTIFICATE" || name == "X509 CERTIFICATE" || name == "TRUSTED CERTIFICATE";
}

bool is_key_label(std::string_view name) {
  return name == "PRIVATE KEY" || name == "RSA PRIVATE KEY" || name == "EC PRIVATE KEY";
}

}  // namespace

// Boost.System finds this through argument-dependent lookup when value() is called on a failed
// CertResult.
void throw_exception_from_error(const CertError& e, const boost::source_location&) {
  throw std::runtime_error(e.text);
}

void PkeyFree::operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }

CertResult<std::string> decrypt_cert(std::string_view stored, std::uint8_t key) {
  auto bytes = crypto::base64_decode(stored);
  if (!bytes) return CertError{"Failed  certificate: invalid base64 text"};
  std::string text(bytes->size(), '\0');
  // With key 0x2a a stored byte 0x07 becomes 0x2d, which is '-'. XOR is its own inverse, so
  // encrypt_cert applies the same step.
  for (std::size_t i = 0; i < bytes->size(); ++i) {
    text[i] = static_cast<char>((*bytes)[i] ^ key);
  }
  if (!is_valid_utf8(text)) {
    return CertError{"Failed certificate: invalid utf-8 sequence"};
  }
  // in_place_value says that the string is the value: a CertError can be built from a std::string
  // as well, so the type alone would not settle it.
  return CertResult<std::string>(boost::system::in_place_value, std::move(text));
}

CertResult<std::string> decrypt_cert(std::string_view stored) {
  return decrypt_cert(stored, settings::cert_scramble_key);
}

std::string encrypt_cert(std::string_view pem, std::uint8_t key) {
  crypto::Bytes bytes(pem.size());
  for (std::size_t i = 0; i < pem.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(pem[i]) ^ key);
  }
  return crypto::base64_encode(crypto::ByteView(bytes));
}

CertResult<std::vector<Der>> parse_pem_certs(std::string_view pem) {
  std::vector<Der> out;
  PemReader reader(pem);
  for (;;) {
    auto item = reader.next();
    if (!item) return CertError{"Failed to parse certificate PEM: " + item.error().text};
    if (!*item) break;
    if (!is_certificate_label((*item)->name)) continue;
    // d2i_X509 moves p forward, so it gets a pointer of its own. The parsed X509 serves as a check
    // alone; the DER bytes are what is returned.
    const unsigned char* p = (*item)->body.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>((*item)->body.size()));
    if (x == nullptr) return CertError{"Failed to parse certificate PEM: " + openssl_error_text()};
    X509_free(x);
    out.push_back(std::move((*item)->body));
  }
  return out;
}

CertResult<std::vector<Der>> parse_cert_chain(std::string_view stored) {
  auto pem = decrypt_cert(stored);
  if (!pem) return pem.error();
  return parse_pem_certs(*pem);
}

CertResult<PkeyPtr> parse_private_key(std::string_view pem) {
  PemReader reader(pem);
  for (;;) {
    auto item = reader.next();
    if (!item) return CertError{"Failed to parse private key PEM: " + item.error().text};
    if (!*item) break;
    // An EC PARAMETERS section in front of an EC key is passed over here. So is an ENCRYPTED
    // PRIVATE KEY, and a text holding nothing else ends in the final error.
    if (!is_key_label((*item)->name)) continue;
    const unsigned char* p = (*item)->body.data();
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>((*item)->body.size()));
    if (key == nullptr) return CertError{"Failed to parse private key PEM: " + openssl_error_text()};
    return PkeyPtr(key);
  }
  return CertError{"No valid private key found in PEM"};
}

CertResult<std::shared_ptr<const ClientAuthCert>> client_auth_from_stored(
    std::string_view stored_chain, std::string_view stored_key, std::uint8_t key) {
  if (stored_chain.empty() || stored_key.empty()) {
    return CertError{"no client certificate is configured"};
  }
  auto chain_pem = decrypt_cert(stored_chain, key);
  if (!chain_pem) return chain_pem.error();
  auto chain = parse_pem_certs(*chain_pem);
  if (!chain) return chain.error();
  // parse_pem_certs counts an empty list as success, but an identity needs a leaf:
  // build_client_config reads chain.front().
  if (chain->empty()) return CertError{"the client certificate text holds no certificate"};
  auto key_pem = decrypt_cert(stored_key, key);
  if (!key_pem) return key_pem.error();
  auto pkey = parse_private_key(*key_pem);
  if (!pkey) return pkey.error();
  auto out = std::make_shared<ClientAuthCert>();
  out->chain = std::move(*chain);
  // The key changes from single to shared ownership and keeps the same deleter.
  out->key = std::shared_ptr<EVP_PKEY>(pkey->release(), PkeyFree{});
  return std::shared_ptr<const ClientAuthCert>(std::move(out));
}

CertResult<std::shared_ptr<const ClientAuthCert>> outbound_client_auth_cert() {
  // Returned copies share the one ClientAuthCert, which is const for that reason.
  static const auto decoded = client_auth_from_stored(
      settings::outbound_client_cert, settings::outbound_client_key, settings::cert_scramble_key);
  return decoded;
}

const std::string& service_root_pem() {
  static const std::string pem = [] {
    if (settings::service_root_cert.empty()) return std::string();
    auto text = decrypt_cert(settings::service_root_cert);
    if (!text) return std::string();
    return std::move(*text);
  }();
  return pem;
}

}  // namespace zorvik::cert
