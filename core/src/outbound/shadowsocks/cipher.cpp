/*
 * Turns a Shadowsocks method name and password into keys, and those into the ciphers and identity
 * headers of single sessions. ShadowsocksCodec::create parses the method, joins identity keys and
 * password, and has password_to_keys split and decode them. SessionCipher then derives a subkey
 * from key and salt and counts its own nonce, so chunks must be opened in the order they were
 * sealed. Salts and nonces come from generate_nonce, which draws on a reserve per thread that a
 * forked child discards.
 */
#include "outbound/shadowsocks/cipher.hpp"

#include "common/crypto/aes.hpp"
#include "common/crypto/base64.hpp"
#include "common/crypto/blake3.hpp"
#include "common/crypto/digest.hpp"
#include "common/crypto/random.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>

namespace zorvik::shadowsocks {
namespace {

// key_len is also the required salt length, which SessionCipher::create checks. It is 0 for none,
// which has no key.
struct MethodInfo {
  ShadowsocksMethod method;
  std::string_view name;
  std::size_t key_len;
};

// The order must match the enum's values, because info() uses the value as an index; a row out of
// place would give a method another's name and key length.
constexpr std::array<MethodInfo, 7> kMethods{{
    {ShadowsocksMethod::none, "none", 0},
    {ShadowsocksMethod::aes_128_gcm, "aes-128-gcm", 16},
    {ShadowsocksMethod::aes_256_gcm, "aes-256-gcm", 32},
    {ShadowsocksMethod::chacha20_ietf_poly1305, "chacha20-ietf-poly1305", 32},
    {ShadowsocksMethod::blake3_aes_128_gcm, "2022-blake3-aes-128-gcm", 16},
    {ShadowsocksMethod::blake3_aes_256_gcm, "2022-blake3-aes-256-gcm", 32},
    {ShadowsocksMethod::blake3_chacha20_poly1305, "2022-blake3-chacha20-poly1305", 32},
}};

const MethodInfo& info(ShadowsocksMethod m) noexcept {
  return kMethods[static_cast<std::size_t>(m)];
}

// Both derivations hash a key followed by a salt, and the separate context strings keep their
// results apart. The other end derives with the same strings, so changing one breaks the exchange.
constexpr std::string_view kSessionSubkeyContext = "shadowsocks 2022 session subkey";
constexpr std::string_view kIdentitySubkeyContext = "shadowsocks 2022 identity subkey";

// xoshiro256++ (Blackman and Vigna), seeded from the secure generator.
class Xoshiro256pp {
 public:
  // Draws again while the state is all zero, since from that state the generator would yield
  // nothing but zeros.
  Xoshiro256pp() noexcept {
    do {
      crypto::random_bytes(std::span(reinterpret_cast<std::uint8_t*>(s_), sizeof s_));
    } while ((s_[0] | s_[1] | s_[2] | s_[3]) == 0);
  }

  std::uint64_t next() noexcept {
    const std::uint64_t result = rotl(s_[0] + s_[3], 23) + s_[0];
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) noexcept { return (x << k) | (x >> (64 - k)); }
  std::uint64_t s_[4];
};

}  // namespace

// Matches exact lower-case names, plus plain as a second name for none. A hit does not mean the
// method can be used; ShadowsocksCodec::create asks is_supported as well.
std::optional<ShadowsocksMethod> parse_method(std::string_view name) noexcept {
  if (name == "plain") return ShadowsocksMethod::none;
  for (const auto& m : kMethods) {
    if (name == m.name) return m.method;
  }
  return std::nullopt;
}

std::string_view method_name(ShadowsocksMethod m) noexcept { return info(m).name; }
std::size_t key_len(ShadowsocksMethod m) noexcept { return info(m).key_len; }

bool is_aead(ShadowsocksMethod m) noexcept {
  return m == ShadowsocksMethod::aes_128_gcm || m == ShadowsocksMethod::aes_256_gcm ||
         m == ShadowsocksMethod::chacha20_ietf_poly1305;
}
bool is_2022(ShadowsocksMethod m) noexcept {
  return m == ShadowsocksMethod::blake3_aes_128_gcm || m == ShadowsocksMethod::blake3_aes_256_gcm ||
         m == ShadowsocksMethod::blake3_chacha20_poly1305;
}
bool is_aes_2022(ShadowsocksMethod m) noexcept {
  return m == ShadowsocksMethod::blake3_aes_128_gcm || m == ShadowsocksMethod::blake3_aes_256_gcm;
}
bool is_supported(ShadowsocksMethod m) noexcept {
  return m != ShadowsocksMethod::none && m != ShadowsocksMethod::chacha20_ietf_poly1305;
}

// none falls into the default too, but SessionCipher makes no cipher for it, as create refuses a
// key length of 0.
crypto::AeadKind aead_kind(ShadowsocksMethod m) noexcept {
  switch (m) {
    case ShadowsocksMethod::aes_128_gcm:
    case ShadowsocksMethod::blake3_aes_128_gcm: return crypto::AeadKind::aes_128_gcm;
    case ShadowsocksMethod::aes_256_gcm:
    case ShadowsocksMethod::blake3_aes_256_gcm: return crypto::AeadKind::aes_256_gcm;
    default: return crypto::AeadKind::chacha20_poly1305;
  }
}

std::string join_identity_keys(std::span<const std::string> identity_keys,
                               std::string_view password) {
  std::string out;
  for (const auto& k : identity_keys) {
    out += k;
    out += ':';
  }
  out += password;
  return out;
}

Result<void> make_derived_key(ShadowsocksMethod m, std::string_view password,
                              std::span<std::uint8_t> key) {
  const std::size_t len = key_len(m);
  if (key.size() != len) return Error(ErrorKind::invalid_input, "shadowsocks key buffer size");
  // For the 2022 methods the password is the key itself in base64, so its length must match
  // exactly and nothing is stretched or cut.
  if (is_2022(m)) {
    auto decoded = crypto::base64_decode(password);
    if (!decoded) {
      return Error(ErrorKind::invalid_input,
                   std::string(method_name(m)) + ": the key is not valid base64");
    }
    if (decoded->size() != len) {
      const std::size_t found = decoded->size();
      crypto::secure_zero(*decoded);
      return Error(ErrorKind::invalid_input, std::string(method_name(m)) + ": the key must be " +
                                                 std::to_string(len) + " bytes, found " +
                                                 std::to_string(found) + " bytes");
    }
    std::memcpy(key.data(), decoded->data(), len);
    crypto::secure_zero(*decoded);
    return {};
  }
  // MD5 chain: D1 = MD5(password), Dn = MD5(Dn-1 || password), the key their concatenation.
  const ByteView pw = crypto::as_bytes(password);
  Bytes material;
  std::array<std::uint8_t, 16> prev{};
  std::size_t filled = 0;
  // A 16-byte key takes one round. For 32 bytes, D1 fills bytes 0 to 15 and D2, the hash of D1 and
  // the password, fills 16 to 31. No round runs for a length of 0.
  for (bool first = true; filled < len; first = false) {
    material.clear();
    if (!first) material.insert(material.end(), prev.begin(), prev.end());
    material.insert(material.end(), pw.begin(), pw.end());
    prev = crypto::md5(material);
    const std::size_t n = std::min(prev.size(), len - filled);
    std::memcpy(key.data() + filled, prev.data(), n);
    filled += n;
  }
  crypto::secure_zero(material);
  crypto::secure_zero(prev);
  return {};
}

Result<DerivedKeys> password_to_keys(ShadowsocksMethod m, std::string_view joined) {
  DerivedKeys out;
  std::string_view user = joined;
  // Only the AES 2022 methods split at colons, which base64 does not use. From a:b:p, a and b
  // become identity keys 1 and 2 and p the user key; with no colon the list stays empty. For other
  // methods a colon remains part of the password.
  if (is_aes_2022(m)) {
    std::size_t index = 0;
    for (;;) {
      const std::size_t colon = user.find(':');
      if (colon == std::string_view::npos) break;
      auto decoded = crypto::base64_decode(user.substr(0, colon));
      ++index;
      if (!decoded) {
        return Error(ErrorKind::invalid_input, std::string(method_name(m)) + ": identity key " +
                                                   std::to_string(index) +
                                                   " is not valid base64");
      }
      out.identity_keys.push_back(std::move(*decoded));
      user.remove_prefix(colon + 1);
    }
  }
  out.key.resize(key_len(m));
  auto derived = make_derived_key(m, user, out.key);
  if (!derived) return derived.error();
  out.password = std::string(user);
  return out;
}

Result<ShadowsocksCodec> ShadowsocksCodec::create(Address server, std::string_view method,
                                                  std::string_view password,
                                                  std::span<const std::string> identity_keys) {
  const auto m = parse_method(method);
  if (!m) {
    return Error(ErrorKind::invalid_input,
                 "bad shadowsocks method '" + std::string(method) + "'");
  }
  if (!is_supported(*m)) {
    return Error(ErrorKind::invalid_input,
                 "unsupported shadowsocks method '" + std::string(method_name(*m)) +
                     "' (only aes-128-gcm, aes-256-gcm, 2022-blake3-aes-128-gcm, "
                     "2022-blake3-aes-256-gcm, 2022-blake3-chacha20-poly1305 are supported)");
  }
  std::string joined = join_identity_keys(identity_keys, password);
  auto keys = password_to_keys(*m, joined);
  // The joined text holds the identity keys and the password, so it is wiped on success and
  // failure alike; keys has its own copies by now.
  crypto::secure_zero(std::span(reinterpret_cast<std::uint8_t*>(joined.data()), joined.size()));
  if (!keys) return keys.error();
  ShadowsocksCodec codec;
  codec.server = std::move(server);
  codec.method = *m;
  codec.key = std::move(keys->key);
  codec.identity_keys =
      std::make_shared<const std::vector<Bytes>>(std::move(keys->identity_keys));
  return codec;
}

void derive_session_subkey(ShadowsocksMethod m, ByteView key, ByteView salt,
                           std::span<std::uint8_t> out) noexcept {
  if (is_2022(m)) {
    // Key and salt together must fit these 64 bytes; SessionCipher ensures this by checking both
    // against a key length of at most 32.
    std::array<std::uint8_t, 64> material{};
    std::memcpy(material.data(), key.data(), key.size());
    std::memcpy(material.data() + key.size(), salt.data(), salt.size());
    crypto::blake3_derive_key(kSessionSubkeyContext,
                              ByteView(material.data(), key.size() + salt.size()), out);
    crypto::secure_zero(material);
  } else {
    static constexpr std::string_view info = "ss-subkey";
    (void)crypto::hkdf_sha1(key, salt, crypto::as_bytes(info), out);
  }
}

Result<SessionCipher> SessionCipher::create(ShadowsocksMethod m, ByteView key, ByteView salt) {
  const std::size_t len = key_len(m);
  if (len == 0 || key.size() != len || salt.size() != len)
    return Error(ErrorKind::invalid_input, "shadowsocks session cipher: bad key or salt length");
  std::array<std::uint8_t, 32> subkey{};
  derive_session_subkey(m, key, salt, std::span(subkey.data(), len));
  auto aead = crypto::Aead::create(aead_kind(m), ByteView(subkey.data(), len));
  crypto::secure_zero(subkey);
  if (!aead) return aead.error();
  return SessionCipher(m, std::move(*aead));
}

Result<void> SessionCipher::reset(ByteView key, ByteView salt) {
  const std::size_t len = key_len(method_);
  if (key.size() != len || salt.size() != len)
    return Error(ErrorKind::invalid_input, "shadowsocks session cipher: bad key or salt length");
  std::array<std::uint8_t, 32> subkey{};
  derive_session_subkey(method_, key, salt, std::span(subkey.data(), len));
  const bool ok = aead_.rekey(ByteView(subkey.data(), len));
  crypto::secure_zero(subkey);
  if (!ok) return Error(ErrorKind::other, "cipher failure");
  // The counter restarts only together with a new subkey, as using a nonce twice under one key
  // breaks the AEAD. After a failed rekey it keeps its old value.
  nonce_.fill(0);
  return {};
}

// Counts as a little-endian number with the carry running upward: bytes ff 00 become 00 01, and
// the next call gives 01 01.
void SessionCipher::advance() noexcept {
  for (auto& b : nonce_) {
    if (++b != 0) break;
  }
}

bool SessionCipher::seal(std::span<std::uint8_t> buf, std::size_t plain_len) noexcept {
  const bool ok = aead_.seal(buf, plain_len, nonce_);
  advance();
  return ok;
}

// The nonce moves on even if the check fails, so the same chunk cannot be tried again, and the
// counter stays in step with the sealing side only if every chunk is opened once and in order.
bool SessionCipher::open(std::span<std::uint8_t> buf) noexcept {
  const bool ok = aead_.open(buf, nonce_);
  advance();
  return ok;
}

namespace {

// Salts and nonces are drawn for every UDP packet, and one call into the secure generator costs
// far more than the few bytes it returns (it checks the process id with a system call each
// time). Each thread therefore draws a reserve at once and hands it out piece by piece; a
// handed-out piece is wiped from the reserve, so every byte goes out once.
//
// A forked child starts with a copy of the forking thread's reserve, which its parent will
// hand out too: the fork handler moves the process to a new generation, and a reserve drawn in
// an older one is thrown away before use.
std::atomic<std::uint64_t> g_fork_generation{0};

void on_fork_child() noexcept { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

struct RandomReserve {
  static constexpr std::size_t capacity = 4096;
  std::array<std::uint8_t, capacity> bytes{};
  // Counts as fully used at the start, so a thread with no draw yet has nothing to hand out.
  std::size_t used = capacity;
  std::uint64_t generation = 0;

  RandomReserve() = default;
  RandomReserve(const RandomReserve&) = delete;
  RandomReserve& operator=(const RandomReserve&) = delete;
  ~RandomReserve() { crypto::secure_zero(bytes); }

  void take(std::span<std::uint8_t> out) noexcept {
    if (out.size() > capacity / 4) {
      crypto::random_bytes(out);
      return;
    }
    const std::uint64_t now = g_fork_generation.load(std::memory_order_relaxed);
    // Too few bytes left also means a new draw: with 4090 used, a request for 12 finds 6, and
    // these are overwritten rather than handed out in part.
    if (generation != now || capacity - used < out.size()) {
      crypto::random_bytes(bytes);
      used = 0;
      generation = now;
    }
    const std::span<std::uint8_t> piece(bytes.data() + used, out.size());
    std::memcpy(out.data(), piece.data(), piece.size());
    crypto::secure_zero(piece);
    used += out.size();
  }
};

}  // namespace

void generate_nonce(std::span<std::uint8_t> out) noexcept {
  // An empty span holds no non-zero byte, so the loop below would never end.
  if (out.empty()) return;
  static const bool fork_handler = pthread_atfork(nullptr, nullptr, on_fork_child) == 0;
  thread_local RandomReserve reserve;
  // Without the fork handler a reserve could be shared with a child: draw directly.
  for (;;) {
    if (fork_handler) {
      reserve.take(out);
    } else {
      crypto::random_bytes(out);
    }
    // An all-zero result is drawn again, so what returns has at least one non-zero byte.
    if (std::any_of(out.begin(), out.end(), [](std::uint8_t b) { return b != 0; })) return;
  }
}

// One generator per thread, so calls need no lock.
std::uint64_t fast_random_u64() noexcept {
  thread_local Xoshiro256pp rng;
  return rng.next();
}

std::size_t get_aead_2022_padding_size(std::size_t payload_len) noexcept {
  // Only a request without payload gets padding, between 0 and 900 bytes.
  if (payload_len != 0) return 0;
  // 901 values; the bias of a 64-bit value modulo 901 is far below anything observable.
  return static_cast<std::size_t>(fast_random_u64() % (kMaxPadding2022 + 1));
}

// Appends one 16-byte block per identity key. With keys A and B and user key U, the first block is
// the hash of B under A's subkey and the second the hash of U under B's, so each block names the
// key that comes next.
void make_stream_identity_headers(ShadowsocksMethod m, const std::vector<Bytes>& identity_keys,
                                  ByteView user_key, ByteView salt, Bytes& out) {
  if (!is_aes_2022(m) || identity_keys.empty()) return;
  const std::size_t aes_len = m == ShadowsocksMethod::blake3_aes_128_gcm ? 16 : 32;
  for (std::size_t i = 0; i < identity_keys.size(); ++i) {
    // Identity subkey of key i for this salt; it encrypts the hash of the next key.
    Bytes material(identity_keys[i].begin(), identity_keys[i].end());
    material.insert(material.end(), salt.begin(), salt.end());
    auto subkey = crypto::blake3_derive_key(kIdentitySubkeyContext, material);
    crypto::secure_zero(material);
    const ByteView next = i + 1 < identity_keys.size() ? ByteView(identity_keys[i + 1]) : user_key;
    const auto hash = crypto::blake3(next);
    std::array<std::uint8_t, 16> block{};
    std::memcpy(block.data(), hash.data(), 16);
    auto aes = crypto::AesEcb::create(ByteView(subkey.data(), aes_len));
    crypto::secure_zero(subkey);
    if (aes) aes->encrypt_block(block, block);
    out.insert(out.end(), block.begin(), block.end());
  }
}

std::uint64_t unix_time_now() noexcept {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives a negative count, which the cast would turn into a huge time; it
  // is reported as 0.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace zorvik::shadowsocks
