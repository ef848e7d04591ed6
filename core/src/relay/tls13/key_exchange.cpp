/*
 * Runs the Diffie-Hellman step of a TLS 1.3 handshake: a group's start makes a key pair, the
 * caller sends the public half, and complete turns the peer's share into the shared secret. Both
 * curves meet in derive, which P-256 calls directly and X25519 reaches through x25519. A key
 * exchange is good for one complete call, since that call gives up or wipes the private key. A raw
 * agreement through ecdh_with therefore has to come before complete.
 */
#include "relay/tls13/key_exchange.hpp"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace zorvik::tls13 {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

Error invalid_share() { return Error(ErrorKind::invalid_data, "tls: invalid key share"); }

// ECDH between two keys of the same group; the secret or none.
bool derive(EVP_PKEY* own, EVP_PKEY* peer, Bytes& out) {
  // The context is built on the own private key, so swapping own and peer would fail: the peer
  // object holds a public key only.
  PkeyCtx ctx(EVP_PKEY_CTX_new(own, nullptr));
  std::size_t len = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1) {
    return false;
  }
  // The call with a null buffer gave only an upper bound for the length. The second call reads len
  // as the room available and writes back the real size, hence the second resize.
  out.resize(len);
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1) return false;
  out.resize(len);
  return true;
}

class Secp256r1KeyExchange final : public KeyExchange {
 public:
  explicit Secp256r1KeyExchange(Pkey key, Bytes pub) : key_(std::move(key)), pub_(std::move(pub)) {}
  std::uint16_t group() const override { return kGroupSecp256r1; }
  ByteView public_key() const override { return pub_; }
  Result<Bytes> complete(ByteView peer_share) override {
    // Moving the key out makes the exchange single use: a second call finds own null and is
    // refused, and the key is freed on every return path. The 65 bytes are the 0x04 marker plus
    // two 32-byte coordinates.
    Pkey own = std::move(key_);
    // Only the uncompressed form is allowed in TLS 1.3 (RFC 8446 4.2.8.2).
    if (!own || peer_share.size() != 65 || peer_share[0] != 0x04) return invalid_share();
    Pkey peer(EVP_PKEY_new());
    // An empty EVP_PKEY has no curve yet, so the group is copied from the own key before the point
    // can be decoded. Decoding also refuses a point that is not on the curve.
    if (!peer || EVP_PKEY_copy_parameters(peer.get(), own.get()) != 1 ||
        EVP_PKEY_set1_encoded_public_key(peer.get(), peer_share.data(), peer_share.size()) != 1) {
      return invalid_share();
    }
    Bytes secret;
    if (!derive(own.get(), peer.get(), secret)) return invalid_share();
    return secret;
  }

 private:
  Pkey key_;
  Bytes pub_;
};

}  // namespace

void system_random(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  // RAND_bytes fails only when the generator cannot be seeded; a handshake
  // must not go on with predictable keys then.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    std::abort();
  }
}

std::array<std::uint8_t, 32> x25519(const std::array<std::uint8_t, 32>& scalar,
                                    const std::array<std::uint8_t, 32>& point) {
  std::array<std::uint8_t, 32> out{};
  // Both keys are raw 32-byte strings. If either cannot be built or the derivation fails, out
  // keeps its initial zeros, and that is the failure signal complete tests for.
  Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), 32));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, point.data(), 32));
  Bytes secret;
  if (own && peer && derive(own.get(), peer.get(), secret) && secret.size() == 32) {
    std::copy(secret.begin(), secret.end(), out.begin());
  }
  // out already holds its own copy, so the temporary buffer is wiped before its memory is
  // released.
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  return out;
}

Result<CompletedKeyExchange> KeyExchangeGroup::start_and_complete(const RandomFn& random,
                                                                  ByteView peer) const {
  auto kx = start(random);
  if (!kx) return kx.error();
  // public_key() is a view into the object kx owns, which dies when this function returns, so the
  // bytes are copied for the result.
  Bytes pub((*kx)->public_key().begin(), (*kx)->public_key().end());
  auto secret = (*kx)->complete(peer);
  if (!secret) return secret.error();
  return CompletedKeyExchange{group(), std::move(pub), std::move(*secret)};
}

Result<std::unique_ptr<KeyExchange>> X25519Group::start(const RandomFn& random) const {
  std::array<std::uint8_t, 32> priv{};
  random(priv);
  // The constructor copies priv, so the local array can be wiped straight after; the object wipes
  // its own copy in complete or in the destructor. With false, as_raw_ecdhe() returns null.
  auto kx = std::make_unique<X25519KeyExchange>(priv, false);
  OPENSSL_cleanse(priv.data(), priv.size());
  return std::unique_ptr<KeyExchange>(std::move(kx));
}

Result<std::unique_ptr<KeyExchange>> RealityX25519Group::start(const RandomFn& random) const {
  std::array<std::uint8_t, 32> priv{};
  random(priv);
  // Same steps and same group id as X25519Group::start; only the true flag differs, which makes
  // as_raw_ecdhe() return the object itself.
  auto kx = std::make_unique<X25519KeyExchange>(priv, true);
  OPENSSL_cleanse(priv.data(), priv.size());
  return std::unique_ptr<KeyExchange>(std::move(kx));
}

Result<std::unique_ptr<KeyExchange>> Secp256r1Group::start(const RandomFn&) const {
  Pkey key(EVP_EC_gen("P-256"));
  if (!key) return Error(ErrorKind::other, "tls: P-256 key generation failed");
  std::uint8_t* pub = nullptr;
  // OpenSSL allocates the buffer and the caller must free it, on the error path too; OPENSSL_free
  // accepts null.
  std::size_t len = EVP_PKEY_get1_encoded_public_key(key.get(), &pub);
  if (len != 65 || pub == nullptr) {
    OPENSSL_free(pub);
    return Error(ErrorKind::other, "tls: P-256 key generation failed");
  }
  Bytes pub_bytes(pub, pub + len);
  OPENSSL_free(pub);
  return std::unique_ptr<KeyExchange>(
      std::make_unique<Secp256r1KeyExchange>(std::move(key), std::move(pub_bytes)));
}

X25519KeyExchange::X25519KeyExchange(const std::array<std::uint8_t, 32>& private_key,
                                     bool raw_export)
    : private_(private_key), raw_export_(raw_export) {
  // The X25519 base point is u = 9 in little-endian order, so the 9 goes in byte 0. Multiplying it
  // by the private key gives the public key.
  std::array<std::uint8_t, 32> base{};
  base[0] = 9;
  public_ = x25519(private_, base);
}

X25519KeyExchange::~X25519KeyExchange() { OPENSSL_cleanse(private_.data(), private_.size()); }

Result<Bytes> X25519KeyExchange::complete(ByteView peer_share) {
  bool fresh = !used_;
  // Set before any check, so even a share of the wrong size uses up the exchange.
  used_ = true;
  std::array<std::uint8_t, 32> peer{};
  bool ok = fresh && peer_share.size() == 32;
  if (ok) std::copy(peer_share.begin(), peer_share.end(), peer.begin());
  // On a bad size or a second call, peer is still all zeros and stands in as the secret, so each
  // path reaches the wipe below before the error is returned. The wipe must follow this line,
  // which still reads private_.
  std::array<std::uint8_t, 32> secret = ok ? x25519(private_, peer) : peer;
  OPENSSL_cleanse(private_.data(), private_.size());
  // An all-zero secret means a low-order peer point (RFC 7748 section 6.1).
  static const std::array<std::uint8_t, 32> zeros{};
  if (!ok || CRYPTO_memcmp(secret.data(), zeros.data(), 32) == 0) return invalid_share();
  Bytes out(secret.begin(), secret.end());
  OPENSSL_cleanse(secret.data(), secret.size());
  return out;
}

// Leaves private_ and used_ as they are, so complete still works afterwards. Unlike complete it
// does not reject a zero result, so the caller receives 32 zero bytes if the point was refused.
std::array<std::uint8_t, 32> X25519KeyExchange::ecdh_with(
    const std::array<std::uint8_t, 32>& peer_public_key) const {
  return x25519(private_, peer_public_key);
}

}  // namespace zorvik::tls13
