/*
 * Checks a server's certificate chain and its CertificateVerify signature for a TLS 1.3 client,
 * and signs the client's own CertificateVerify. The two server checks complement each other: the
 * chain policy ties the leaf to the trust store and the server name, while the signature check
 * ties the leaf's key to this handshake's transcript, so neither replaces the other. Signing and
 * verifying share one scheme table, one key check and one layout of signed bytes. On the client
 * side, a scheme picked by choose_signature_scheme is what sign_certificate_verify expects, and 0
 * means that no scheme fits.
 */
#include "relay/tls13/certificate.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

namespace zorvik::tls13 {
namespace {

struct StoreCtxFree {
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};
// Frees the stack alone, not the certificates in it, which still belong to the CertificateChain.
struct StackFree {
  void operator()(STACK_OF(X509) * p) const { sk_X509_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

bool is_ip_literal(const std::string& name) {
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(name.c_str());
  if (ip == nullptr) return false;
  ASN1_OCTET_STRING_free(ip);
  return true;
}

Error bad_certificate(std::string detail) {
  return Error(ErrorKind::invalid_data, "tls: certificate verify failed: " + std::move(detail));
}

Error bad_signature(const char* detail) {
  return Error(ErrorKind::invalid_data,
               std::string("tls: CertificateVerify refused: ") + detail + " (decrypt_error)");
}

}  // namespace

// The returned policy holds its own reference to the store, so the caller may drop theirs. A null
// store is accepted here and refused when the policy runs.
CertificatePolicy web_pki_policy(std::shared_ptr<X509_STORE> store) {
  return [store = std::move(store)](const CertificateChain& chain,
                                    std::string_view server_name) -> Result<void> {
    if (!store) return bad_certificate("no trust store");
    X509* leaf = chain.leaf();
    if (leaf == nullptr) return bad_certificate("empty chain");
    // Intermediates only help to build a path and never become trust anchors. The loop starts at 1
    // because the leaf goes to the context separately. The context borrows this stack, so the
    // stack is declared first and destroyed last.
    std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
    if (!untrusted) return bad_certificate("out of memory");
    for (std::size_t i = 1; i < chain.certs.size(); ++i) {
      sk_X509_push(untrusted.get(), chain.certs[i].get());
    }
    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted.get()) != 1) {
      return bad_certificate("out of memory");
    }
    // Owned by the context, so it is not freed here; the settings must be in place before
    // X509_verify_cert runs.
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    std::string name(server_name);
    // Addresses and host names are matched against different kinds of subject alternative name, so
    // an address must not go through the host check.
    if (is_ip_literal(name)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    } else {
      // "*.example.com" can still match a host, but "w*.example.com" cannot.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    }
    // The result may also be negative on an internal error, so anything but 1 is a refusal.
    if (X509_verify_cert(ctx.get()) != 1) {
      return bad_certificate(X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
    }
    return {};
  };
}

// Null when allocation fails, which web_pki_policy reports as a missing trust store.
std::shared_ptr<X509_STORE> system_trust_store() {
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509StoreFree{});
  if (store) X509_STORE_set_default_paths(store.get());
  return store;
}

// The roots come from this file alone; the system's default paths are not added.
Result<std::shared_ptr<X509_STORE>> trust_store_from_pem_file(const std::string& path) {
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509StoreFree{});
  if (!store || X509_STORE_load_file(store.get(), path.c_str()) != 1) {
    return Error(ErrorKind::invalid_input, "tls: cannot load trust roots from " + path);
  }
  return store;
}

namespace {

// What a signature scheme needs: the digest (none for Ed25519), PSS padding,
// the key type and, for ECDSA, the curve.
struct SchemeParams {
  const EVP_MD* md = nullptr;
  bool pss = false;
  const char* key_type = nullptr;
  // 0 skips the curve check in key_mismatch.
  int curve = 0;
};

// RSA PKCS#1 v1.5 and SHA-1 schemes are left out because TLS 1.3 does not allow them in
// CertificateVerify. Such a scheme is refused even if it was offered.
std::optional<SchemeParams> scheme_params(std::uint16_t scheme) {
  switch (scheme) {
    case kEcdsaSecp256r1Sha256:
      return SchemeParams{EVP_sha256(), false, "EC", NID_X9_62_prime256v1};
    case kEcdsaSecp384r1Sha384: return SchemeParams{EVP_sha384(), false, "EC", NID_secp384r1};
    case kEcdsaSecp521r1Sha512: return SchemeParams{EVP_sha512(), false, "EC", NID_secp521r1};
    case kEd25519: return SchemeParams{nullptr, false, "ED25519", 0};
    case kRsaPssRsaeSha256: return SchemeParams{EVP_sha256(), true, "RSA", 0};
    case kRsaPssRsaeSha384: return SchemeParams{EVP_sha384(), true, "RSA", 0};
    case kRsaPssRsaeSha512: return SchemeParams{EVP_sha512(), true, "RSA", 0};
    // These need a key whose own type is RSA-PSS; an ordinary RSA key fits only the Rsae schemes
    // above.
    case kRsaPssPssSha256: return SchemeParams{EVP_sha256(), true, "RSA-PSS", 0};
    case kRsaPssPssSha384: return SchemeParams{EVP_sha384(), true, "RSA-PSS", 0};
    case kRsaPssPssSha512: return SchemeParams{EVP_sha512(), true, "RSA-PSS", 0};
    default: return std::nullopt;
  }
}

// Whether `key` is of the type and curve the scheme requires; the failure's
// detail otherwise.
const char* key_mismatch(EVP_PKEY* key, const SchemeParams& p) {
  if (!EVP_PKEY_is_a(key, p.key_type)) return "key type does not match the scheme";
  // TLS 1.3 binds each ECDSA scheme to one curve, so a P-384 key is refused for
  // kEcdsaSecp256r1Sha256 although both are "EC".
  if (p.curve != 0) {
    char group[64] = {};
    std::size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &len) != 1 ||
        OBJ_txt2nid(group) != p.curve) {
      return "curve does not match the scheme";
    }
  }
  return nullptr;
}

// 64 spaces, the context string, a zero byte, then the transcript hash.
Bytes signed_content(std::string_view context, ByteView transcript_hash) {
  // With a SHA-256 transcript hash this gives 64 + 33 + 1 + 32 = 130 bytes. The context differs
  // between server and client, so one side's signature cannot pass as the other's.
  Bytes content(64, 0x20);
  content.insert(content.end(), context.begin(), context.end());
  content.push_back(0);
  content.insert(content.end(), transcript_hash.begin(), transcript_hash.end());
  return content;
}

// Does nothing and succeeds for schemes without PSS. Otherwise the salt is as long as the digest
// (32 bytes for SHA-256) and MGF1 uses the same digest. It needs the pctx that the DigestSign or
// DigestVerify init call fills in, so it runs after that call.
bool set_pss(EVP_PKEY_CTX* pctx, const SchemeParams& p) {
  return !p.pss || (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
                    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1 &&
                    EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, p.md) == 1);
}

}  // namespace

Result<void> verify_certificate_signature(X509* leaf, std::uint16_t scheme,
                                          const std::vector<std::uint16_t>& offered,
                                          ByteView signature, ByteView transcript_hash) {
  if (std::find(offered.begin(), offered.end(), scheme) == offered.end()) {
    return Error(ErrorKind::invalid_data,
                 "tls: server chose a signature scheme not offered (illegal_parameter)");
  }
  // Borrowed from the leaf, which must outlive its use here.
  EVP_PKEY* key = leaf != nullptr ? X509_get0_pubkey(leaf) : nullptr;
  if (key == nullptr) return bad_signature("no public key");
  auto params = scheme_params(scheme);
  if (!params) {
    return Error(ErrorKind::invalid_data,
                 "tls: signature scheme not usable in TLS 1.3 (illegal_parameter)");
  }
  if (const char* why = key_mismatch(key, *params)) return bad_signature(why);

  Bytes content = signed_content("TLS 1.3, server CertificateVerify", transcript_hash);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // Belongs to ctx once the init call sets it, so it has no deleter of its own.
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, params->md, nullptr, key) != 1 ||
      !set_pss(pctx, *params)) {
    return bad_signature("verifier set-up failed");
  }
  // The one-shot call is needed for Ed25519, which cannot take its input in pieces.
  if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), content.data(),
                       content.size()) != 1) {
    return bad_signature("bad signature");
  }
  return {};
}

// Expects DER certificates with the leaf first, and keeps those bytes as given; parsing only
// validates them.
Result<std::shared_ptr<const ClientIdentity>> make_client_identity(
    std::vector<Bytes> chain, std::shared_ptr<EVP_PKEY> key) {
  auto refuse = [](std::string detail) {
    // Failed OpenSSL calls leave entries in the thread's error queue, which could mislead a later
    // SSL_get_error on the same thread.
    ERR_clear_error();
    return Error(ErrorKind::invalid_input, "tls: unusable client certificate: " + detail);
  };
  if (chain.empty()) return refuse("empty chain");
  if (!key) return refuse("no private key");
  for (const Bytes& der : chain) {
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // d2i_X509 moves p past what it parsed, so trailing bytes are refused too: one extra byte
    // after a 600-byte certificate leaves p at 600, short of the end at 601.
    if (!cert || p != der.data() + der.size()) return refuse("certificate does not parse");
    // Comparing addresses singles out the first entry; the key has to match the leaf only.
    if (&der == &chain.front() && X509_check_private_key(cert.get(), key.get()) != 1) {
      return refuse("the key does not belong to the certificate");
    }
  }
  auto id = std::make_shared<ClientIdentity>();
  id->chain = std::move(chain);
  id->key = std::move(key);
  return std::shared_ptr<const ClientIdentity>(std::move(id));
}

// The order of `preference` decides, not that of `accepted`. For a P-256 key with
// kRsaPssRsaeSha256 preferred over kEcdsaSecp256r1Sha256 and both accepted, the first fails on key
// type and the second is returned.
std::uint16_t choose_signature_scheme(EVP_PKEY* key, const std::vector<std::uint16_t>& preference,
                                      const std::vector<std::uint16_t>& accepted) {
  if (key == nullptr) return 0;
  for (std::uint16_t scheme : preference) {
    if (std::find(accepted.begin(), accepted.end(), scheme) == accepted.end()) continue;
    auto params = scheme_params(scheme);
    if (params && key_mismatch(key, *params) == nullptr) return scheme;
  }
  return 0;
}

Result<Bytes> sign_certificate_verify(EVP_PKEY* key, std::uint16_t scheme,
                                      ByteView transcript_hash) {
  auto fail = [](const char* detail) {
    ERR_clear_error();
    return Error(ErrorKind::other, std::string("tls: client CertificateVerify: ") + detail);
  };
  auto params = scheme_params(scheme);
  if (key == nullptr || !params || key_mismatch(key, *params) != nullptr) {
    return fail("key does not fit the scheme");
  }
  Bytes content = signed_content("TLS 1.3, client CertificateVerify", transcript_hash);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, params->md, nullptr, key) != 1 ||
      !set_pss(pctx, *params)) {
    return fail("signer set-up failed");
  }
  // The first call, with no buffer, only reports the largest possible size.
  std::size_t len = 0;
  if (EVP_DigestSign(ctx.get(), nullptr, &len, content.data(), content.size()) != 1) {
    return fail("signing failed");
  }
  Bytes signature(len);
  if (EVP_DigestSign(ctx.get(), signature.data(), &len, content.data(), content.size()) != 1) {
    return fail("signing failed");
  }
  // An ECDSA signature is DER and varies in length: a P-256 key may reserve 72 bytes and use 70,
  // and the unused tail must not be sent.
  signature.resize(len);
  return signature;
}

}  // namespace zorvik::tls13
