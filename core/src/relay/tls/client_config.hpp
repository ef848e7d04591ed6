// TLS client configurations of the engine's connections towards a line.
//
// Every TLS connection gets a configuration of its own (nothing, sessions
// included, carries over from one connection to the next), but the trust
// anchors are parsed only once: one immutable X509_STORE is shared by every
// configuration, since parsing the roots costs milliseconds per connection.
//
// The anchors are the public web roots embedded in the program at build time
// (the build machine's CA bundle). Tests and hosts that need other anchors
// replace the process-wide TrustSettings, or name a PEM file of extra roots
// (a private CA) in the environment variable ZORVIK_EXTRA_ROOTS.
#pragma once

#include "common/error.hpp"
#include "relay/spec/outbound_error.hpp"
#include "relay/tls/cert.hpp"

#include <boost/asio/ssl/context.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::tls {

// The PEM bundle embedded at build time.
std::string_view builtin_root_bundle() noexcept;

// A set of trust anchors, immutable once built and shared by reference count.
class RootStore {
 public:
  // Every certificate of a PEM bundle. Fails on a malformed section or a
  // bundle without certificates.
  static cert::CertResult<std::shared_ptr<const RootStore>> from_pem(std::string_view pem);
  // The embedded bundle, parsed on first use.
  static std::shared_ptr<const RootStore> builtin();

  // A new store with these anchors and those of `pem`.
  cert::CertResult<std::shared_ptr<const RootStore>> with_extra_pem(std::string_view pem) const;
  // A new store with these anchors and every certificate of the PEM texts
  // that can be added, in order; a certificate that does not parse is
  // skipped, the others still count.
  std::shared_ptr<const RootStore> with_each_cert_of(const std::vector<std::string>& pems) const;

  X509_STORE* native() const noexcept { return store_.get(); }
  std::size_t size() const noexcept { return certs_.size(); }

 private:
  struct StoreFree {
    void operator()(X509_STORE* s) const noexcept;
  };
  RootStore() = default;
  std::unique_ptr<X509_STORE, StoreFree> store_;
  std::vector<cert::Der> certs_;
};

// What every client configuration trusts and may present.
struct TrustSettings {
  std::shared_ptr<const RootStore> roots;
  // The client identity presented when a layer asks for one, or the reason
  // there is none.
  cert::CertResult<std::shared_ptr<const cert::ClientAuthCert>> client_cert =
      cert::CertError{"no client certificate is configured"};
  // The service's own root certificate(s), PEM: trusted beside `roots` by the
  // engine's secure DNS client only; empty for none.
  std::string service_root_pem;

  // The embedded roots and the built-in client identity.
  static std::shared_ptr<const TrustSettings> builtin();
};

// The settings build_client_config uses until replaced: builtin(), plus the
// certificates of the PEM file ZORVIK_EXTRA_ROOTS names when it is set (read
// once, on first use; an unreadable or malformed file adds nothing).
std::shared_ptr<const TrustSettings> current_trust();
// Replaces the process-wide settings (configurations already built keep
// theirs) and returns the previous ones.
std::shared_ptr<const TrustSettings> replace_trust(std::shared_ptr<const TrustSettings> trust);

// One client configuration: verification of the server against the roots
// (chain, validity, the name given per connection), TLS 1.2 and 1.3, no
// session resumption, the ALPN list, optionally a client certificate.
class ClientConfig {
 public:
  explicit ClientConfig(boost::asio::ssl::context context, bool client_cert)
      : context_(std::move(context)), client_cert_(client_cert) {}

  boost::asio::ssl::context& context() noexcept { return context_; }
  bool presents_client_cert() const noexcept { return client_cert_; }

 private:
  boost::asio::ssl::context context_;
  bool client_cert_;
};

// A fresh configuration. ALPN names go out in the given order; an empty
// list offers none (a name that is empty or longer than 255 bytes cannot be
// offered and fails with TlsErr). With use_client_cert the client identity is
// installed; when there is none or the TLS library refuses it the result is
// TlsErr "client cert setup failed: {}".
Result<std::shared_ptr<ClientConfig>, OutBoundError> build_client_config(
    std::vector<std::vector<std::uint8_t>> alpn, bool use_client_cert);
Result<std::shared_ptr<ClientConfig>, OutBoundError> build_client_config(
    std::vector<std::vector<std::uint8_t>> alpn, bool use_client_cert,
    const TrustSettings& trust);

// The configuration of the engine's DNS over TLS and over HTTPS: the roots of
// the trust settings plus the service's root, and the client identity
// presented whenever one is configured. No ALPN list: DNS over HTTPS sets its
// own on each connection. A service root that does not parse adds nothing.
Result<std::shared_ptr<ClientConfig>, OutBoundError> build_dns_client_config();
Result<std::shared_ptr<ClientConfig>, OutBoundError> build_dns_client_config(
    const TrustSettings& trust);

}  // namespace zorvik::tls
