#include "relay/tls13/certificate.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace zorvik::tls13 {
namespace {

struct StoreCtxFree {
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};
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

CertificatePolicy web_pki_policy(std::shared_ptr<X509_STORE> store) {
  return [store = std::move(store)](const CertificateChain& chain,
                                    std::string_view server_name) -> Result<void> {
    if (!store) return bad_certificate("no trust store");
    X509* leaf = chain.leaf();
    if (leaf == nullptr) return bad_certificate("empty chain");
    std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
    if (!untrusted) return bad_certificate("out of memory");
    for (std::size_t i = 1; i < chain.certs.size(); ++i) {
      sk_X509_push(untrusted.get(), chain.certs[i].get());
    }
    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted.get()) != 1) {
      return bad_certificate("out of memory");
    }
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    std::string name(server_name);
    if (is_ip_literal(name)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    }
    if (X509_verify_cert(ctx.get()) != 1) {
      return bad_certificate(X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
    }
    return {};
  };
}

std::shared_ptr<X509_STORE> system_trust_store() {
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509StoreFree{});
  if (store) X509_STORE_set_default_paths(store.get());
  return store;
}

Result<std::shared_ptr<X509_STORE>> trust_store_from_pem_file(const std::string& path) {
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509StoreFree{});
  if (!store || X509_STORE_load_file(store.get(), path.c_str()) != 1) {
    return Error(ErrorKind::invalid_input, "tls: cannot load trust roots from " + path);
  }
  return store;
}

Result<void> verify_certificate_signature(X509* leaf, std::uint16_t scheme,
                                          const std::vector<std::uint16_t>& offered,
                                          ByteView signature, ByteView transcript_hash) {
  if (std::find(offered.begin(), offered.end(), scheme) == offered.end()) {
    return Error(ErrorKind::invalid_data,
                 "tls: server chose a signature scheme not offered (illegal_parameter)");
  }
  EVP_PKEY* key = leaf != nullptr ? X509_get0_pubkey(leaf) : nullptr;
  if (key == nullptr) return bad_signature("no public key");

  const EVP_MD* md = nullptr;
  bool pss = false;
  const char* key_type = nullptr;  // the key type the scheme requires
  int curve = 0;
  switch (scheme) {
    case kEcdsaSecp256r1Sha256:
      md = EVP_sha256();
      key_type = "EC";
      curve = NID_X9_62_prime256v1;
      break;
    case kEcdsaSecp384r1Sha384: md = EVP_sha384(); key_type = "EC"; curve = NID_secp384r1; break;
    case kEcdsaSecp521r1Sha512: md = EVP_sha512(); key_type = "EC"; curve = NID_secp521r1; break;
    case kEd25519: key_type = "ED25519"; break;
    case kRsaPssRsaeSha256: md = EVP_sha256(); pss = true; key_type = "RSA"; break;
    case kRsaPssRsaeSha384: md = EVP_sha384(); pss = true; key_type = "RSA"; break;
    case kRsaPssRsaeSha512: md = EVP_sha512(); pss = true; key_type = "RSA"; break;
    case kRsaPssPssSha256: md = EVP_sha256(); pss = true; key_type = "RSA-PSS"; break;
    case kRsaPssPssSha384: md = EVP_sha384(); pss = true; key_type = "RSA-PSS"; break;
    case kRsaPssPssSha512: md = EVP_sha512(); pss = true; key_type = "RSA-PSS"; break;
    default:
      return Error(ErrorKind::invalid_data,
                   "tls: signature scheme not usable in TLS 1.3 (illegal_parameter)");
  }
  if (!EVP_PKEY_is_a(key, key_type)) return bad_signature("key type does not match the scheme");
  if (curve != 0) {
    char group[64] = {};
    std::size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &len) != 1 ||
        OBJ_txt2nid(group) != curve) {
      return bad_signature("curve does not match the scheme");
    }
  }

  // 64 spaces, the context string, a zero byte, then the transcript hash.
  static constexpr std::string_view context = "TLS 1.3, server CertificateVerify";
  Bytes content(64, 0x20);
  content.insert(content.end(), context.begin(), context.end());
  content.push_back(0);
  content.insert(content.end(), transcript_hash.begin(), transcript_hash.end());

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key) != 1) {
    return bad_signature("verifier set-up failed");
  }
  if (pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
              EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1 ||
              EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) != 1)) {
    return bad_signature("verifier set-up failed");
  }
  if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), content.data(),
                       content.size()) != 1) {
    return bad_signature("bad signature");
  }
  return {};
}

}  // namespace zorvik::tls13
