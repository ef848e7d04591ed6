/*
 * Builds TLS client contexts from a shared, replaceable set of trust settings. A RootStore keeps
 * the DER list beside its OpenSSL store, because the extending methods build a new store from that
 * list and leave the old one untouched for contexts still using it. The current settings sit in
 * one slot behind a mutex and are handed out as shared_ptr, so a replacement affects
 * configurations built later and not those in progress. Each context verifies its peer; a client
 * certificate and an ALPN list are optional additions.
 */
#include "relay/tls/client_config.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

namespace zorvik::tls {
namespace {

std::string openssl_error_text() {
  const unsigned long e = ERR_peek_last_error();
  std::string text = "unknown error";
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text = buf;
  }
  ERR_clear_error();
  return text;
}

// The library's one-time set-up, shared by every caller.
void ensure_tls_library() {
  static std::once_flag once;
  std::call_once(once, [] { OPENSSL_init_ssl(0, nullptr); });
}

struct X509Free {
  void operator()(X509* x) const noexcept { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Gives null for bytes that do not parse and leaves OpenSSL's error queued for the caller to
// report or clear.
X509Ptr x509_from_der(const cert::Der& der) {
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::mutex& trust_mutex() {
  static std::mutex m;
  return m;
}

// The built-in settings, plus the certificates of the PEM file named by
// ZORVIK_EXTRA_ROOTS when it is set: a private CA (a test server's, a
// company's) is trusted besides the embedded roots, never instead of them.
// A file that cannot be read or parsed adds nothing, so servers it would
// vouch for fail verification rather than being let through.
std::shared_ptr<const TrustSettings> initial_trust() {
  auto builtin = TrustSettings::builtin();
  const char* path = std::getenv("ZORVIK_EXTRA_ROOTS");
  if (path == nullptr || *path == '\0') return builtin;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream pem;
  pem << in.rdbuf();
  if (!in) return builtin;
  auto roots = builtin->roots->with_extra_pem(pem.str());
  if (!roots) return builtin;
  // A copy, because the built-in settings are shared and const; the client identity and the
  // service root carry over unchanged.
  auto trust = std::make_shared<TrustSettings>(*builtin);
  trust->roots = std::move(*roots);
  return trust;
}

// Filled on the first call, which both callers make while holding trust_mutex. initial_trust must
// therefore not call current_trust, as that would lock the same mutex again.
std::shared_ptr<const TrustSettings>& trust_slot() {
  static std::shared_ptr<const TrustSettings> slot = initial_trust();
  return slot;
}

OutBoundError tls_err(std::string text) {
  return OutBoundError(OutBoundError::Kind::TlsErr, std::move(text));
}

}  // namespace

void RootStore::StoreFree::operator()(X509_STORE* s) const noexcept { X509_STORE_free(s); }

cert::CertResult<std::shared_ptr<const RootStore>> RootStore::from_pem(std::string_view pem) {
  auto certs = cert::parse_pem_certs(pem);
  if (!certs) return certs.error();
  if (certs->empty()) return cert::CertError{"no certificate in the root bundle"};
  std::shared_ptr<RootStore> store(new RootStore());
  store->store_.reset(X509_STORE_new());
  if (!store->store_) return cert::CertError{"out of memory"};
  for (const auto& der : *certs) {
    // The store takes its own reference when the certificate is added, so x can drop its one at
    // the end of the turn.
    X509Ptr x = x509_from_der(der);
    if (!x || X509_STORE_add_cert(store->store_.get(), x.get()) != 1) {
      // A bundle may list one anchor twice; that is not a fault.
      const unsigned long e = ERR_peek_last_error();
      if (x && ERR_GET_REASON(e) == X509_R_CERT_ALREADY_IN_HASH_TABLE) {
        ERR_clear_error();
        continue;
      }
      return cert::CertError{"cannot add a root certificate: " + openssl_error_text()};
    }
  }
  store->certs_ = std::move(*certs);
  return std::shared_ptr<const RootStore>(std::move(store));
}

std::shared_ptr<const RootStore> RootStore::builtin() {
  static const std::shared_ptr<const RootStore> store = [] {
    auto parsed = from_pem(builtin_root_bundle());
    // The bundle is fixed when the program is built; a bundle that does not
    // parse is a build fault, and an empty store then fails every handshake
    // rather than trusting anything.
    if (parsed) return *parsed;
    std::shared_ptr<RootStore> empty(new RootStore());
    empty->store_.reset(X509_STORE_new());
    return std::shared_ptr<const RootStore>(std::move(empty));
  }();
  return store;
}

// All or nothing: the present anchors are written out as PEM, the new text is appended and the
// whole goes through from_pem, so one malformed certificate in pem fails the call. This store
// stays as it was.
cert::CertResult<std::shared_ptr<const RootStore>> RootStore::with_extra_pem(
    std::string_view pem) const {
  std::string all;
  for (const auto& der : certs_) {
    X509Ptr x = x509_from_der(der);
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr || !x || PEM_write_bio_X509(bio, x.get()) != 1) {
      BIO_free(bio);
      return cert::CertError{"cannot copy a root certificate: " + openssl_error_text()};
    }
    char* data = nullptr;
    // data points into the BIO's own memory, so it has to be copied before BIO_free.
    const long len = BIO_get_mem_data(bio, &data);
    all.append(data, static_cast<std::size_t>(len));
    BIO_free(bio);
  }
  all.append(pem);
  return from_pem(all);
}

// The lenient counterpart of with_extra_pem: a certificate that does not parse or that the store
// refuses is dropped and the rest are kept, so the caller gets a store in place of an error.
std::shared_ptr<const RootStore> RootStore::with_each_cert_of(
    const std::vector<std::string>& pems) const {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::shared_ptr<RootStore> out(new RootStore());
  out->store_.reset(X509_STORE_new());
  if (!out->store_) return out;
  std::set<cert::Der> seen;  // a bundle and a folder often list one anchor twice
  auto add = [&](X509Ptr x) {
    if (!x) return;
    unsigned char* raw = nullptr;
    // Encoding back to DER lets the set compare certificates and not their PEM layout. With raw
    // null OpenSSL allocates the buffer, hence the OPENSSL_free below.
    const int len = i2d_X509(x.get(), &raw);
    if (len <= 0) return;
    cert::Der der(raw, raw + len);
    OPENSSL_free(raw);
    if (!seen.insert(der).second) return;
    if (X509_STORE_add_cert(out->store_.get(), x.get()) != 1) {
      ERR_clear_error();  // one the store refuses is skipped
      return;
    }
    out->certs_.push_back(std::move(der));
  };
  for (const auto& der : certs_) add(x509_from_der(der));
  for (const auto& pem : pems) {
    // Section by section, so that one broken certificate costs only itself.
    for (std::size_t at = pem.find(kBegin); at != std::string::npos; at = pem.find(kBegin, at)) {
      const std::size_t end = pem.find(kEnd, at);
      if (end == std::string::npos) break;
      const std::size_t stop = end + kEnd.size();
      BIO* bio = BIO_new_mem_buf(pem.data() + at, static_cast<int>(stop - at));
      if (bio != nullptr) {
        add(X509Ptr(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)));
        BIO_free(bio);
      }
      ERR_clear_error();
      // Past the END marker, so the search moves on even when the section did not parse.
      at = stop;
    }
  }
  return out;
}

std::shared_ptr<const TrustSettings> TrustSettings::builtin() {
  static const std::shared_ptr<const TrustSettings> trust = [] {
    auto t = std::make_shared<TrustSettings>();
    t->roots = RootStore::builtin();
    // A failed decode is stored as it is and surfaces when build_client_config is asked for a
    // client certificate.
    t->client_cert = cert::outbound_client_auth_cert();
    t->service_root_pem = cert::service_root_pem();
    return std::shared_ptr<const TrustSettings>(std::move(t));
  }();
  return trust;
}

std::shared_ptr<const TrustSettings> current_trust() {
  std::lock_guard lock(trust_mutex());
  return trust_slot();
}

// After the swap the parameter holds the former settings, which the caller can put back with
// another call.
std::shared_ptr<const TrustSettings> replace_trust(std::shared_ptr<const TrustSettings> trust) {
  std::lock_guard lock(trust_mutex());
  std::swap(trust_slot(), trust);
  return trust;
}

Result<std::shared_ptr<ClientConfig>, OutBoundError> build_client_config(
    std::vector<std::vector<std::uint8_t>> alpn, bool use_client_cert) {
  // The local pointer keeps the settings alive during the build, even if replace_trust swaps the
  // slot meanwhile.
  auto trust = current_trust();
  return build_client_config(std::move(alpn), use_client_cert, *trust);
}

Result<std::shared_ptr<ClientConfig>, OutBoundError> build_client_config(
    std::vector<std::vector<std::uint8_t>> alpn, bool use_client_cert,
    const TrustSettings& trust) {
  ensure_tls_library();
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (raw == nullptr) return tls_err("cannot create a TLS context: " + openssl_error_text());
  // From here the context owns the handle.
  boost::asio::ssl::context context(raw);

  // raw remains a borrowed handle from here on; an early return below frees it through context's
  // destructor.
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  // One configuration per connection and nothing to resume from.
  SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(raw, SSL_OP_NO_TICKET);
  // If no store is set below, the context keeps its own empty one and verification fails instead
  // of passing.
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  if (trust.roots && trust.roots->native() != nullptr) {
    // set1 adds a reference, so the contexts share the store with the RootStore.
    SSL_CTX_set1_cert_store(raw, trust.roots->native());
  }

  if (use_client_cert) {
    if (!trust.client_cert) return tls_err("client cert setup failed: " + trust.client_cert.error().text);
    const cert::ClientAuthCert& id = **trust.client_cert;
    // The leaf goes in first: SSL_CTX_add1_chain_cert attaches to the current certificate, and the
    // private key is matched against it. client_auth_from_stored refuses an empty chain, so an
    // identity made there has a front.
    X509Ptr leaf = x509_from_der(id.chain.front());
    bool ok = leaf && SSL_CTX_use_certificate(raw, leaf.get()) == 1;
    for (std::size_t i = 1; ok && i < id.chain.size(); ++i) {
      X509Ptr extra = x509_from_der(id.chain[i]);
      ok = extra && SSL_CTX_add1_chain_cert(raw, extra.get()) == 1;
    }
    ok = ok && SSL_CTX_use_PrivateKey(raw, id.key.get()) == 1 && SSL_CTX_check_private_key(raw) == 1;
    if (!ok) return tls_err("client cert setup failed: " + openssl_error_text());
  }

  if (!alpn.empty()) {
    // The wire form puts a length byte before each name: h2 and http/1.1 become 2, h2, 8,
    // http/1.1, 12 bytes in all. One length byte is why 255 is the limit.
    std::vector<unsigned char> wire;
    for (const auto& name : alpn) {
      if (name.empty() || name.size() > 255) {
        return tls_err("an ALPN protocol name must be 1 to 255 bytes long");
      }
      wire.push_back(static_cast<unsigned char>(name.size()));
      wire.insert(wire.end(), name.begin(), name.end());
    }
    // Returns 0 on success, the opposite of the calls above.
    if (SSL_CTX_set_alpn_protos(raw, wire.data(), static_cast<unsigned>(wire.size())) != 0) {
      return tls_err("cannot set the ALPN list: " + openssl_error_text());
    }
  }
  return std::make_shared<ClientConfig>(std::move(context), use_client_cert);
}

Result<std::shared_ptr<ClientConfig>, OutBoundError> build_dns_client_config() {
  auto trust = current_trust();
  return build_dns_client_config(*trust);
}

Result<std::shared_ptr<ClientConfig>, OutBoundError> build_dns_client_config(
    const TrustSettings& trust) {
  if (trust.service_root_pem.empty() || !trust.roots) {
    // A client certificate is offered whenever one was decoded; without one the build goes on and
    // does not fail.
    return build_client_config({}, trust.client_cert.has_value(), trust);
  }
  TrustSettings with_service = trust;
  // If the service root cannot be added, the copy keeps the plain roots and the build continues; a
  // server vouched for by that root alone then fails verification.
  if (auto roots = trust.roots->with_extra_pem(trust.service_root_pem)) {
    with_service.roots = std::move(*roots);
  }
  return build_client_config({}, trust.client_cert.has_value(), with_service);
}

}  // namespace zorvik::tls
