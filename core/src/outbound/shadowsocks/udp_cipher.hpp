// Ciphers of the Shadowsocks 2022 UDP packets and their per-thread cache.
//
// The AES methods seal each packet body with AES-GCM under a session subkey derived from the
// user key and the session id; the ChaCha method seals the whole packet with
// XChaCha20-Poly1305 under the user key itself (a 24-byte random nonce per packet). Deriving a
// subkey and building a key schedule per packet would cost more than the sealing, so the
// ciphers are kept in a per-thread cache for 30 seconds after their last use.
//
// The cache is keyed exactly by (method, socket id, session id), where the socket id is drawn
// from a process-wide counter for each socket and never reused: two sockets never share an
// entry, even when their keys and session ids are equal, and an entry can never be served to a
// socket whose key it was not made from.
#pragma once

#include "common/crypto/aead.hpp"
#include "common/crypto/bytes.hpp"
#include "common/error.hpp"
#include "outbound/shadowsocks/cipher.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace zorvik::shadowsocks {

// HChaCha20 of a 32-byte key and a 16-byte input: the subkey of XChaCha20.
std::array<std::uint8_t, 32> hchacha20(std::span<const std::uint8_t, 32> key,
                                       std::span<const std::uint8_t, 16> input) noexcept;

// XChaCha20-Poly1305 (24-byte nonce) with one key; each call derives the per-nonce subkey and
// seals or opens in place without allocating. Not thread-safe per object.
class XChaCha20Poly1305 {
 public:
  static constexpr std::size_t key_len = 32;
  static constexpr std::size_t nonce_len = 24;
  using Nonce = std::span<const std::uint8_t, nonce_len>;

  static Result<XChaCha20Poly1305> create(ByteView key);

  XChaCha20Poly1305(XChaCha20Poly1305&&) noexcept = default;
  XChaCha20Poly1305& operator=(XChaCha20Poly1305&&) noexcept = default;
  ~XChaCha20Poly1305();

  // As crypto::Aead::seal / open, with a 24-byte nonce.
  [[nodiscard]] bool seal(std::span<std::uint8_t> data, std::size_t plain_len,
                          Nonce nonce) noexcept;
  [[nodiscard]] bool open(std::span<std::uint8_t> data, Nonce nonce) noexcept;

 private:
  struct CtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const noexcept;
  };
  using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;
  XChaCha20Poly1305(CtxPtr ctx, ByteView key) noexcept;
  [[nodiscard]] bool init(Nonce nonce, int encrypt) noexcept;

  CtxPtr ctx_;
  std::array<std::uint8_t, key_len> key_{};
};

// The cipher of one 2022 UDP session: AES-GCM under the session subkey, or XChaCha20-Poly1305
// under the user key.
class UdpCipher {
 public:
  // Fails for a method other than the three 2022 methods or a key of the wrong length.
  static Result<UdpCipher> create(ShadowsocksMethod method, ByteView user_key,
                                  std::uint64_t session_id);

  UdpCipher(UdpCipher&&) noexcept = default;
  UdpCipher& operator=(UdpCipher&&) noexcept = default;

  // AES methods: 12-byte nonce. ChaCha method: 24-byte nonce.
  [[nodiscard]] bool seal(std::span<std::uint8_t> data, std::size_t plain_len,
                          ByteView nonce) noexcept;
  [[nodiscard]] bool open(std::span<std::uint8_t> data, ByteView nonce) noexcept;

 private:
  explicit UdpCipher(crypto::Aead aes) noexcept : aes_(std::move(aes)) {}
  explicit UdpCipher(XChaCha20Poly1305 x) noexcept : xchacha_(std::move(x)) {}

  std::optional<crypto::Aead> aes_;
  std::optional<XChaCha20Poly1305> xchacha_;
};

// The key of a cache entry, compared field by field.
struct CipherKey {
  ShadowsocksMethod method;
  std::uint64_t socket_id;
  std::uint64_t session_id;

  friend bool operator==(const CipherKey&, const CipherKey&) = default;
};

struct CipherKeyHash {
  std::size_t operator()(const CipherKey& k) const noexcept;
};

// A process-wide counter: a fresh, never repeated id for each socket (starts at 1).
std::uint64_t next_socket_id() noexcept;

inline constexpr std::size_t kCipherCacheCapacity = 102'400;
inline constexpr std::chrono::seconds kCipherCacheTtl{30};

// The calling thread's cipher for (method, socket id, session id), made from the user key and
// cached on a miss. The user key must be the one of that socket: the socket id stands for it.
// The cipher stays usable while the caller holds the pointer, also after the entry leaves the
// cache; it must not be handed to another thread.
Result<std::shared_ptr<UdpCipher>> get_cipher(ShadowsocksMethod method, std::uint64_t socket_id,
                                              ByteView user_key, std::uint64_t session_id);

// Opens a received packet in place with the calling thread's cipher for (method, socket id,
// session id). On a miss the cipher is made for this packet and enters the cache only when the
// packet authenticates, so datagrams that do not (junk, or another key's) leave no entry.
[[nodiscard]] bool open_with_cached_cipher(ShadowsocksMethod method, std::uint64_t socket_id,
                                           ByteView user_key, std::uint64_t session_id,
                                           std::span<std::uint8_t> data, ByteView nonce);

// Entries held by the calling thread's cache (expired ones not yet swept included); for tests.
std::size_t cipher_cache_size() noexcept;

}  // namespace zorvik::shadowsocks
