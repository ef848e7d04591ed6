// Test support: the server side of a Shadowsocks TCP connection, written from the wire
// description with the crypto primitives only (none of the client's framing code), so that a
// client fault cannot be mirrored by the test. Used by the stream tests and the benchmark.
#pragma once

#include "common/address/address.hpp"
#include "common/bytes.hpp"
#include "common/crypto/aead.hpp"
#include "common/crypto/aes.hpp"
#include "common/crypto/blake3.hpp"
#include "common/crypto/digest.hpp"
#include "common/crypto/random.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zorvik::shadowsocks::test_peer {

using Bytes = std::vector<std::uint8_t>;

// One direction: subkey from (key, salt), a little-endian 12-byte counter.
class PeerCipher {
 public:
  PeerCipher(bool edition_2022, const Bytes& key, const Bytes& salt, bool chacha = false) {
    std::array<std::uint8_t, 32> sub{};
    const std::span<std::uint8_t> out(sub.data(), key.size());
    if (edition_2022) {
      Bytes material = key;
      material.insert(material.end(), salt.begin(), salt.end());
      crypto::blake3_derive_key("shadowsocks 2022 session subkey", material, out);
    } else {
      static const std::string info = "ss-subkey";
      if (!crypto::hkdf_sha1(key, salt, crypto::as_bytes(info), out))
        throw std::runtime_error("hkdf");
    }
    const auto kind = chacha ? crypto::AeadKind::chacha20_poly1305
                      : key.size() == 16 ? crypto::AeadKind::aes_128_gcm
                                         : crypto::AeadKind::aes_256_gcm;
    aead_.emplace(crypto::Aead::create(kind, crypto::ByteView(sub.data(), key.size())).value());
  }

  Bytes seal(const Bytes& plain) {
    Bytes out = plain;
    out.resize(plain.size() + 16);
    if (!aead_->seal(out, plain.size(), nonce_)) throw std::runtime_error("seal");
    step();
    return out;
  }

  // Nothing when the tag does not verify.
  std::optional<Bytes> open(Bytes sealed) {
    const bool ok = aead_->open(sealed, nonce_);
    step();
    if (!ok) return std::nullopt;
    sealed.resize(sealed.size() - 16);
    return sealed;
  }

 private:
  void step() {
    for (auto& b : nonce_) {
      if (++b != 0) break;
    }
  }
  std::optional<crypto::Aead> aead_;
  std::array<std::uint8_t, 12> nonce_{};
};

inline std::uint64_t now_secs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

inline void append_u16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

inline void append_u64(Bytes& b, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline Bytes random_salt(std::size_t n) {
  Bytes s(n);
  crypto::random_bytes(s);
  s[0] |= 1;
  return s;
}

inline std::uint16_t be16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>((b.at(at) << 8) | b.at(at + 1));
}

inline std::uint64_t be64(const Bytes& b, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | b.at(at + i);
  return v;
}

// Checks an identity header: it decrypts, under the identity subkey of `identity` for `salt`,
// to the first 16 bytes of BLAKE3(next).
inline bool identity_header_ok(const std::uint8_t* header, const Bytes& identity,
                               const Bytes& next, const Bytes& salt, std::size_t aes_len) {
  Bytes material = identity;
  material.insert(material.end(), salt.begin(), salt.end());
  auto sub = crypto::blake3_derive_key("shadowsocks 2022 identity subkey", material);
  auto aes = crypto::AesEcb::create(crypto::ByteView(sub.data(), aes_len)).value();
  std::array<std::uint8_t, 16> block{};
  std::memcpy(block.data(), header, 16);
  aes.decrypt_block(block, block);
  const auto hash = crypto::blake3(next);
  return std::memcmp(block.data(), hash.data(), 16) == 0;
}

}  // namespace zorvik::shadowsocks::test_peer
