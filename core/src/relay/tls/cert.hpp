// The engine's built-in certificate material: the client certificate chain
// with its private key that a line may ask the engine to present, and the
// service's own root certificate that the secure DNS client trusts.
//
// None of it lives in the repository. Each item is a build setting naming a
// file outside the tree whose text is the item's stored form: standard base64
// of the PEM document with every byte XORed with the one-byte scramble key
// (also a build setting). An item left empty means "not configured".
// Each item is decoded once per process, on first use.
#pragma once

#include "common/error.hpp"

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvik::cert {

using Der = std::vector<std::uint8_t>;

// The failure text of a certificate routine.
struct CertError {
  CertError() = default;
  explicit CertError(std::string t) : text(std::move(t)) {}
  std::string text;
  friend bool operator==(const CertError&, const CertError&) = default;
};
[[noreturn]] void throw_exception_from_error(const CertError& e, const boost::source_location& loc);

template <class T>
using CertResult = Result<T, CertError>;

// The PEM text of a stored item. Failures: "Failed  certificate: {}" for text
// that is not base64, "Failed certificate: {}" for bytes that are not UTF-8
// once unscrambled.
CertResult<std::string> decrypt_cert(std::string_view stored,
                                              std::uint8_t key);
CertResult<std::string> decrypt_cert(std::string_view stored);

// The inverse of decrypt_cert: the stored form of a PEM text.
std::string encrypt_cert(std::string_view pem, std::uint8_t key);

// The certificates of a PEM text, in file order, other items skipped; an
// empty list when there are none. A malformed certificate section gives
// "Failed to parse certificate PEM: {}".
CertResult<std::vector<Der>> parse_pem_certs(std::string_view pem);
// decrypt_cert, then parse_pem_certs.
CertResult<std::vector<Der>> parse_cert_chain(std::string_view stored);

struct PkeyFree {
  void operator()(EVP_PKEY* p) const noexcept;
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The first private key of a PEM text (PKCS#1 RSA, SEC1 EC or PKCS#8); items
// before it that are not keys are skipped. "No valid private key found in
// PEM" when there is none, "Failed to parse private key PEM: {}" for a
// malformed key section.
CertResult<PkeyPtr> parse_private_key(std::string_view pem);

// A client certificate chain with its key, decoded and ready to install.
struct ClientAuthCert {
  std::vector<Der> chain;
  std::shared_ptr<EVP_PKEY> key;  // shared read-only between configurations
};

// A client identity from the stored forms of a chain and a key. Fails with
// the decoding error's text, or "no client certificate is configured" when
// either text is empty.
CertResult<std::shared_ptr<const ClientAuthCert>> client_auth_from_stored(
    std::string_view stored_chain, std::string_view stored_key, std::uint8_t key);

// The built-in client identity (decoded once); the failure text when it is
// not configured or does not decode.
CertResult<std::shared_ptr<const ClientAuthCert>> outbound_client_auth_cert();

// The built-in service root(s) as PEM text (decoded once); empty when not
// configured. A stored text that does not decode also gives empty text: the
// caller then trusts only the public roots.
const std::string& service_root_pem();

}  // namespace zorvik::cert
