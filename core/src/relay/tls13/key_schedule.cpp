/*
 * Derives the secrets of a TLS 1.3 handshake from the Diffie-Hellman result and transcript hashes.
 * The functions build on each other: hmac carries hkdf_extract and hkdf_expand, and
 * hkdf_expand_label packs a label and context for the latter. KeySchedule chains three extracts,
 * early, handshake and master, each salted from the one before, so set_shared_secret must run
 * before set_server_finished. traffic_keys and finished_verify_data then turn a traffic secret
 * into record keys or a Finished value.
 */
#include "relay/tls13/key_schedule.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

namespace zorvik::tls13 {
namespace {

// Has to pick the same algorithm as hash_size, because hash and hmac size their output buffer from
// that and OpenSSL writes a full digest into it.
const EVP_MD* md_of(HashAlg h) { return h == HashAlg::sha256 ? EVP_sha256() : EVP_sha384(); }

}  // namespace

std::size_t hash_size(HashAlg h) { return h == HashAlg::sha256 ? 32 : 48; }

std::optional<CipherSuite> find_cipher_suite(std::uint16_t id) {
  switch (id) {
    case TLS_AES_128_GCM_SHA256:
      return CipherSuite{id, HashAlg::sha256, AeadAlg::aes_128_gcm, 16};
    case TLS_AES_256_GCM_SHA384:
      return CipherSuite{id, HashAlg::sha384, AeadAlg::aes_256_gcm, 32};
    case TLS_CHACHA20_POLY1305_SHA256:
      return CipherSuite{id, HashAlg::sha256, AeadAlg::chacha20_poly1305, 32};
    default:
      return std::nullopt;
  }
}

Bytes hash(HashAlg h, ByteView data) {
  Bytes out(hash_size(h));
  unsigned int len = 0;
  // Digests of in-memory data over a built-in algorithm cannot fail short of
  // memory exhaustion, which the rest of the engine treats as fatal too.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md_of(h), nullptr) != 1) {
    throw std::bad_alloc();
  }
  return out;
}

Bytes hmac(HashAlg h, ByteView key, ByteView data) {
  Bytes out(hash_size(h));
  unsigned int len = 0;
  static const std::uint8_t empty = 0;
  // An empty view may carry a null pointer, so a valid address is passed instead; the length is
  // still 0 and the byte is not read.
  if (HMAC(md_of(h), key.empty() ? &empty : key.data(), static_cast<int>(key.size()),
           data.empty() ? &empty : data.data(), data.size(), out.data(), &len) == nullptr) {
    throw std::bad_alloc();
  }
  return out;
}

Bytes hkdf_extract(HashAlg h, ByteView salt, ByteView ikm) {
  // An absent salt is a string of HashLen zeros (RFC 5869 section 2.2).
  if (salt.empty()) {
    Bytes zeros(hash_size(h), 0);
    return hmac(h, zeros, ikm);
  }
  return hmac(h, salt, ikm);
}

Bytes hkdf_expand(HashAlg h, ByteView prk, ByteView info, std::size_t length) {
  Bytes out;
  Bytes t;
  // Each block is HMAC(prk, previous block + info + counter), with the counter starting at 1 and
  // no previous block in the first round. A 12-byte IV under SHA-256 takes one round, 32 bytes cut
  // to 12. The one-byte counter limits HKDF to 255 blocks; the callers here ask for 48 bytes at
  // most.
  for (std::uint8_t counter = 1; out.size() < length; ++counter) {
    Bytes input = t;
    input.insert(input.end(), info.begin(), info.end());
    input.push_back(counter);
    t = hmac(h, prk, input);
    out.insert(out.end(), t.begin(), t.end());
  }
  out.resize(length);
  return out;
}

Bytes hkdf_expand_label(HashAlg h, ByteView secret, std::string_view label, ByteView context,
                        std::size_t length) {
  Bytes info;
  WireWriter w(info);
  // For label "key", length 16 and no context, info becomes 00 10, then 09 and "tls13 key", then
  // 00: 13 bytes. The length is part of the input, so asking for another size changes the whole
  // output, not just where it ends.
  w.u16(static_cast<std::uint16_t>(length));
  std::size_t l = w.open_block(1);
  static constexpr std::string_view prefix = "tls13 ";
  w.bytes({reinterpret_cast<const std::uint8_t*>(prefix.data()), prefix.size()});
  w.bytes({reinterpret_cast<const std::uint8_t*>(label.data()), label.size()});
  w.close_block(l);
  std::size_t c = w.open_block(1);
  w.bytes(context);
  w.close_block(c);
  return hkdf_expand(h, secret, info, length);
}

Bytes derive_secret(HashAlg h, ByteView secret, std::string_view label, ByteView transcript_hash) {
  return hkdf_expand_label(h, secret, label, transcript_hash, hash_size(h));
}

TrafficKeys traffic_keys(const CipherSuite& suite, ByteView traffic_secret) {
  // The key is 16 or 32 bytes depending on the suite. The different labels keep key and IV
  // independent although both come from one secret.
  return TrafficKeys{hkdf_expand_label(suite.hash, traffic_secret, "key", {}, suite.key_len),
                     hkdf_expand_label(suite.hash, traffic_secret, "iv", {}, 12)};
}

Bytes next_traffic_secret(HashAlg h, ByteView traffic_secret) {
  return hkdf_expand_label(h, traffic_secret, "traffic upd", {}, hash_size(h));
}

Bytes finished_verify_data(HashAlg h, ByteView base_secret, ByteView transcript_hash) {
  Bytes key = hkdf_expand_label(h, base_secret, "finished", {}, hash_size(h));
  Bytes out = hmac(h, key, transcript_hash);
  wipe(key);
  return out;
}

void wipe(Bytes& secret) {
  // OPENSSL_cleanse is used because a plain fill before release may be optimised away. It must
  // come before clear(), which sets the size to 0.
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

KeySchedule::KeySchedule(HashAlg h) : hash_(h) {
  Bytes zeros(hash_size(h), 0);
  // Without a PSK the input keying material is a hash-length run of zeros, and the empty salt
  // becomes zeros in hkdf_extract.
  early_ = hkdf_extract(h, {}, zeros);
}

void KeySchedule::set_shared_secret(ByteView ecdhe, ByteView hello_hash) {
  // The "derived" step takes the hash of an empty message as its context, not an empty context.
  // Its result is the salt of the next extract, while ecdhe is the keying material.
  Bytes empty_hash = hash(hash_, {});
  Bytes derived = derive_secret(hash_, early_, "derived", empty_hash);
  handshake_ = hkdf_extract(hash_, derived, ecdhe);
  c_hs_ = derive_secret(hash_, handshake_, "c hs traffic", hello_hash);
  s_hs_ = derive_secret(hash_, handshake_, "s hs traffic", hello_hash);
  wipe(derived);
}

void KeySchedule::set_server_finished(ByteView transcript_hash) {
  Bytes empty_hash = hash(hash_, {});
  Bytes derived = derive_secret(hash_, handshake_, "derived", empty_hash);
  // No new keying material enters at this stage, so zeros take its place; the master secret
  // depends on the exchange through derived alone.
  Bytes zeros(hash_size(hash_), 0);
  master_ = hkdf_extract(hash_, derived, zeros);
  c_ap_ = derive_secret(hash_, master_, "c ap traffic", transcript_hash);
  s_ap_ = derive_secret(hash_, master_, "s ap traffic", transcript_hash);
  wipe(derived);
}

KeySchedule::~KeySchedule() {
  // The list holds pointers so that the members themselves are wiped, not copies of them.
  for (Bytes* b : {&early_, &handshake_, &master_, &c_hs_, &s_hs_, &c_ap_, &s_ap_}) wipe(*b);
}

}  // namespace zorvik::tls13
