// Key-exchange groups for the ClientHello key share: X25519, secp256r1 and
// RealityX25519Group, an X25519 group whose key exchange in progress also
// performs a second, raw X25519 agreement with the same private key
// (RawEcdheExport) for a session-id generator that needs it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "common/error.hpp"
#include "relay/tls13/wire.hpp"

namespace zorvik::tls13 {

// Fills the span with random bytes. The default draws from OpenSSL's CSPRNG;
// tests pass a fixed source to reproduce recorded handshakes.
using RandomFn = std::function<void(std::span<std::uint8_t>)>;
void system_random(std::span<std::uint8_t> out);

inline constexpr std::uint16_t kGroupX25519 = 0x001d;
inline constexpr std::uint16_t kGroupSecp256r1 = 0x0017;

// A raw X25519 agreement with the private key of a key exchange in progress,
// leaving that key exchange unchanged for the TLS agreement that follows.
class RawEcdheExport {
 public:
  virtual ~RawEcdheExport() = default;
  virtual std::array<std::uint8_t, 32> ecdh_with(
      const std::array<std::uint8_t, 32>& peer_public_key) const = 0;
};

// One key exchange in progress: the private key behind an offered key share.
class KeyExchange {
 public:
  virtual ~KeyExchange() = default;
  virtual std::uint16_t group() const = 0;
  virtual ByteView public_key() const = 0;
  // Agrees with the peer's key share. The private key is wiped afterwards,
  // whatever the outcome, so a key exchange completes once. Fails with
  // "tls: invalid key share" for a share of the wrong form.
  virtual Result<Bytes> complete(ByteView peer_share) = 0;
  // The raw-agreement view; none for every group but RealityX25519Group.
  virtual RawEcdheExport* as_raw_ecdhe() { return nullptr; }
};

// The outcome of starting and completing in one step.
struct CompletedKeyExchange {
  std::uint16_t group;
  Bytes public_key;
  Bytes shared_secret;
};

class KeyExchangeGroup {
 public:
  virtual ~KeyExchangeGroup() = default;
  virtual std::string_view name() const = 0;
  virtual std::uint16_t group() const = 0;
  virtual Result<std::unique_ptr<KeyExchange>> start(const RandomFn& random) const = 0;
  Result<CompletedKeyExchange> start_and_complete(const RandomFn& random, ByteView peer) const;
};

class X25519Group final : public KeyExchangeGroup {
 public:
  std::string_view name() const override { return "X25519"; }
  std::uint16_t group() const override { return kGroupX25519; }
  Result<std::unique_ptr<KeyExchange>> start(const RandomFn& random) const override;
};

// secp256r1 with uncompressed points. Its private key comes from OpenSSL's
// own generator (the RandomFn is not used).
class Secp256r1Group final : public KeyExchangeGroup {
 public:
  std::string_view name() const override { return "secp256r1"; }
  std::uint16_t group() const override { return kGroupSecp256r1; }
  Result<std::unique_ptr<KeyExchange>> start(const RandomFn& random) const override;
};

class RealityX25519Group final : public KeyExchangeGroup {
 public:
  std::string_view name() const override { return "RealityX25519Group"; }
  std::uint16_t group() const override { return kGroupX25519; }
  Result<std::unique_ptr<KeyExchange>> start(const RandomFn& random) const override;
};

// X25519 with a private key drawn from `random`; with raw_export the key
// exchange answers as_raw_ecdhe() with itself (RealityKeyExchange).
class X25519KeyExchange : public KeyExchange, public RawEcdheExport {
 public:
  X25519KeyExchange(const std::array<std::uint8_t, 32>& private_key, bool raw_export);
  ~X25519KeyExchange() override;

  std::uint16_t group() const override { return kGroupX25519; }
  ByteView public_key() const override { return public_; }
  Result<Bytes> complete(ByteView peer_share) override;
  RawEcdheExport* as_raw_ecdhe() override { return raw_export_ ? this : nullptr; }
  std::array<std::uint8_t, 32> ecdh_with(
      const std::array<std::uint8_t, 32>& peer_public_key) const override;

 private:
  std::array<std::uint8_t, 32> private_{};
  std::array<std::uint8_t, 32> public_{};
  bool raw_export_;
  bool used_ = false;
};

using RealityKeyExchange = X25519KeyExchange;

// X25519(scalar, point); all zeros when OpenSSL refuses the point.
std::array<std::uint8_t, 32> x25519(const std::array<std::uint8_t, 32>& scalar,
                                    const std::array<std::uint8_t, 32>& point);

}  // namespace zorvik::tls13
