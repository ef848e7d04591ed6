// The server's certificate chain, the certificate policy that accepts or
// refuses it, and the check of the CertificateVerify signature; on the other
// side, the client identity presented when a server asks for one and the
// signature that proves it.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "relay/tls13/wire.hpp"

namespace zorvik::tls13 {

// Signature schemes (RFC 8446 section 4.2.3) this client verifies.
inline constexpr std::uint16_t kEcdsaSecp256r1Sha256 = 0x0403;
inline constexpr std::uint16_t kEcdsaSecp384r1Sha384 = 0x0503;
inline constexpr std::uint16_t kEcdsaSecp521r1Sha512 = 0x0603;
inline constexpr std::uint16_t kEd25519 = 0x0807;
inline constexpr std::uint16_t kRsaPssRsaeSha256 = 0x0804;
inline constexpr std::uint16_t kRsaPssRsaeSha384 = 0x0805;
inline constexpr std::uint16_t kRsaPssRsaeSha512 = 0x0806;
inline constexpr std::uint16_t kRsaPssPssSha256 = 0x0809;
inline constexpr std::uint16_t kRsaPssPssSha384 = 0x080a;
inline constexpr std::uint16_t kRsaPssPssSha512 = 0x080b;

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
struct X509StoreFree {
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};

// The chain as the server sent it, end-entity certificate first.
struct CertificateChain {
  std::vector<Bytes> der;
  std::vector<X509Ptr> certs;

  X509* leaf() const { return certs.empty() ? nullptr : certs.front().get(); }
};

// Decides whether the chain may speak for the server name; an error refuses
// it and fails the handshake with a bad_certificate alert.
using CertificatePolicy =
    std::function<Result<void>(const CertificateChain& chain, std::string_view server_name)>;

// Web-PKI verification: the chain must lead to a root in `store`, be valid
// now, be fit for a TLS server, and name `server_name` (a DNS name, or an IP
// address literal matched against the IP subject alternative names).
CertificatePolicy web_pki_policy(std::shared_ptr<X509_STORE> store);
// The system's trust roots (OpenSSL's default locations).
std::shared_ptr<X509_STORE> system_trust_store();
// A store holding the PEM certificates of one file (test roots, pinned CAs).
Result<std::shared_ptr<X509_STORE>> trust_store_from_pem_file(const std::string& path);

// Checks a CertificateVerify signature by the leaf's key over the server
// context string and the transcript hash (RFC 8446 section 4.4.3). `offered`
// lists the schemes the ClientHello offered; any other scheme is refused.
Result<void> verify_certificate_signature(X509* leaf, std::uint16_t scheme,
                                          const std::vector<std::uint16_t>& offered,
                                          ByteView signature, ByteView transcript_hash);

// A client certificate chain (end-entity certificate first, DER) and the
// private key of its first certificate, shared read-only between connections.
struct ClientIdentity {
  std::vector<Bytes> chain;
  std::shared_ptr<EVP_PKEY> key;
};

// Checks that every certificate parses, that the chain is not empty, and that
// the key is the private half of the first certificate's public key: a
// mismatch would only show up as a refusal by some server much later.
Result<std::shared_ptr<const ClientIdentity>> make_client_identity(std::vector<Bytes> chain,
                                                                   std::shared_ptr<EVP_PKEY> key);

// The first scheme of `preference` that the server accepts (`accepted`, from
// its CertificateRequest) and that `key` can sign with; 0 when there is none.
std::uint16_t choose_signature_scheme(EVP_PKEY* key, const std::vector<std::uint16_t>& preference,
                                      const std::vector<std::uint16_t>& accepted);

// The signature of a client CertificateVerify: `key` over the client context
// string and the transcript hash (RFC 8446 section 4.4.3).
Result<Bytes> sign_certificate_verify(EVP_PKEY* key, std::uint16_t scheme,
                                      ByteView transcript_hash);

}  // namespace zorvik::tls13
