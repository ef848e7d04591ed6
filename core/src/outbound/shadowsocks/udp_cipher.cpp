/*
 * Builds, runs and caches the ciphers that seal and open Shadowsocks 2022 UDP packets. Callers
 * enter through get_cipher or open_with_cached_cipher, which look in the calling thread's cache
 * and on a miss go to UdpCipher::create; that picks AES-GCM under a session subkey or
 * XChaCha20-Poly1305 under the user key. The XChaCha side derives a new subkey with hchacha20 for
 * each packet and hands it to OpenSSL's ChaCha20-Poly1305. The build picks the SSE2 or the
 * portable hchacha20, and the two must give the same bytes. XChaCha sealing and opening both
 * rewrite one shared OpenSSL context, so a cipher must not be used by two calls at once.
 */
#include "outbound/shadowsocks/udp_cipher.hpp"

#include "common/crypto/blake3.hpp"
#include "common/io/expiring_cache.hpp"

#include <openssl/evp.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <atomic>
#include <climits>
#include <cstring>

namespace zorvik::shadowsocks {

#if !defined(__SSE2__)
namespace {

// Assembles the word byte by byte, so neither the host's byte order nor the pointer's alignment
// matters: 01 02 03 04 gives 0x04030201.
std::uint32_t load_le32(const std::uint8_t* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void store_le32(std::uint8_t* p, std::uint32_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

// n must be 1 to 31, since 0 would shift by 32, which is undefined. The callers use 16, 12, 8 and
// 7.
constexpr std::uint32_t rotl(std::uint32_t v, int n) noexcept { return (v << n) | (v >> (32 - n)); }

// Each line reads what the line before wrote, so the order is fixed. The additions rely on
// unsigned wrap-around.
void quarter_round(std::uint32_t* x, int a, int b, int c, int d) noexcept {
  x[a] += x[b];
  x[d] = rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = rotl(x[b] ^ x[c], 7);
}

}  // namespace
#endif  // !__SSE2__

#if defined(__SSE2__)

namespace {

// SSE2 has no rotate instruction, so two shifts are joined. N is a template parameter to give the
// shifts constant counts, and must be 1 to 31.
template <int N>
__m128i rotl_lanes(__m128i v) noexcept {
  return _mm_or_si128(_mm_slli_epi32(v, N), _mm_srli_epi32(v, 32 - N));
}

// One column round on the four rows of the state, one 32-bit word per lane.
void round4(__m128i& a, __m128i& b, __m128i& c, __m128i& d) noexcept {
  // The same sequence as the portable quarter_round; the two must change together.
  a = _mm_add_epi32(a, b);
  d = rotl_lanes<16>(_mm_xor_si128(d, a));
  c = _mm_add_epi32(c, d);
  b = rotl_lanes<12>(_mm_xor_si128(b, c));
  a = _mm_add_epi32(a, b);
  d = rotl_lanes<8>(_mm_xor_si128(d, a));
  c = _mm_add_epi32(c, d);
  b = rotl_lanes<7>(_mm_xor_si128(b, c));
}

}  // namespace

// Runs once per ChaCha UDP packet: the four quarter rounds of each half-round run side by side
// in the lanes of one register per state row (x86 is little-endian, so the words load as is).
std::array<std::uint8_t, 32> hchacha20(std::span<const std::uint8_t, 32> key,
                                       std::span<const std::uint8_t, 16> input) noexcept {
  // Row a takes the ChaCha constants, b and c the two key halves, and d the 16-byte input where
  // ChaCha20 has its counter and nonce. The loads are the unaligned kind because a byte span
  // promises no alignment.
  __m128i a = _mm_setr_epi32(0x61707865, 0x3320646e, 0x79622d32, 0x6b206574);
  __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key.data()));
  __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key.data() + 16));
  __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(input.data()));
  // Ten passes of a column and a diagonal round make the 20 rounds.
  for (int round = 0; round < 10; ++round) {
    round4(a, b, c, d);
    // Turn the diagonals into columns, round, and turn them back.
    b = _mm_shuffle_epi32(b, 0x39);
    // With b turned by one lane, c by two and d by three, lane 0 holds words 0, 5, 10 and 15, the
    // first diagonal.
    c = _mm_shuffle_epi32(c, 0x4e);
    d = _mm_shuffle_epi32(d, 0x93);
    round4(a, b, c, d);
    b = _mm_shuffle_epi32(b, 0x93);
    c = _mm_shuffle_epi32(c, 0x4e);
    d = _mm_shuffle_epi32(d, 0x39);
  }
  std::array<std::uint8_t, 32> out{};
  // Only the first and last rows are the output, and the starting state is not added back as a
  // ChaCha20 block would do. Adding it would give a different subkey.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data()), a);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data() + 16), d);
  return out;
}

#else

std::array<std::uint8_t, 32> hchacha20(std::span<const std::uint8_t, 32> key,
                                       std::span<const std::uint8_t, 16> input) noexcept {
  std::uint32_t x[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) x[4 + i] = load_le32(key.data() + 4 * i);
  for (int i = 0; i < 4; ++i) x[12 + i] = load_le32(input.data() + 4 * i);
  for (int round = 0; round < 10; ++round) {
    quarter_round(x, 0, 4, 8, 12);
    quarter_round(x, 1, 5, 9, 13);
    quarter_round(x, 2, 6, 10, 14);
    quarter_round(x, 3, 7, 11, 15);
    quarter_round(x, 0, 5, 10, 15);
    quarter_round(x, 1, 6, 11, 12);
    quarter_round(x, 2, 7, 8, 13);
    quarter_round(x, 3, 4, 9, 14);
  }
  std::array<std::uint8_t, 32> out{};
  for (int i = 0; i < 4; ++i) store_le32(out.data() + 4 * i, x[i]);
  for (int i = 0; i < 4; ++i) store_le32(out.data() + 16 + 4 * i, x[12 + i]);
  // The rounds can be run backwards and nothing was added at the end, so the whole final state
  // would give back the key.
  crypto::secure_zero(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(x), sizeof x));
  return out;
}

#endif  // __SSE2__

// ---------------------------------------------------------------------------------------------
// XChaCha20Poly1305

void XChaCha20Poly1305::CtxFree::operator()(EVP_CIPHER_CTX* ctx) const noexcept {
  EVP_CIPHER_CTX_free(ctx);
}

// Copies key_len bytes unchecked; create has tested the length. The key is kept because every
// nonce needs its own subkey.
XChaCha20Poly1305::XChaCha20Poly1305(CtxPtr ctx, ByteView key) noexcept : ctx_(std::move(ctx)) {
  std::memcpy(key_.data(), key.data(), key_len);
}

// Moving the object copies the key array, so a moved-from object still holds the key until this
// wipes it.
XChaCha20Poly1305::~XChaCha20Poly1305() { crypto::secure_zero(key_); }

Result<XChaCha20Poly1305> XChaCha20Poly1305::create(ByteView key) {
  if (key.size() != key_len)
    return Error(ErrorKind::invalid_input, "XChaCha20-Poly1305 key has the wrong length");
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  // Chooses the cipher once, without key or nonce. Later init calls pass a null cipher and replace
  // only those two.
  if (!ctx || EVP_CipherInit_ex2(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, 1,
                                 nullptr) != 1)
    return Error(ErrorKind::other, "cipher failure");
  return XChaCha20Poly1305(std::move(ctx), key);
}

// Has to run before each packet, as it restarts the context under that packet's subkey and nonce.
// encrypt is 1 to seal and 0 to open.
bool XChaCha20Poly1305::init(Nonce nonce, int encrypt) noexcept {
  // The first 16 nonce bytes pick the subkey; the last 8 follow four zero bytes as the
  // ChaCha20-Poly1305 nonce.
  std::array<std::uint8_t, 32> subkey =
      hchacha20(std::span<const std::uint8_t, 32>(key_), nonce.first<16>());
  std::array<std::uint8_t, 12> iv{};
  std::memcpy(iv.data() + 4, nonce.data() + 16, 8);
  const bool ok =
      EVP_CipherInit_ex2(ctx_.get(), nullptr, subkey.data(), iv.data(), encrypt, nullptr) == 1;
  crypto::secure_zero(subkey);
  return ok;
}

bool XChaCha20Poly1305::seal(std::span<std::uint8_t> data, std::size_t plain_len,
                             Nonce nonce) noexcept {
  // The first test keeps the subtraction from wrapping: 20 bytes of data with plain_len 24 stop
  // there. The INT_MAX test is needed because OpenSSL takes lengths as int.
  if (plain_len > data.size() || data.size() - plain_len < crypto::Aead::tag_len ||
      plain_len > static_cast<std::size_t>(INT_MAX))
    return false;
  if (!init(nonce, 1)) return false;
  int len = 0;
  // An empty plain text skips the update and still gets a tag.
  if (plain_len > 0 && EVP_CipherUpdate(ctx_.get(), data.data(), &len, data.data(),
                                        static_cast<int>(plain_len)) != 1)
    return false;
  int tail = 0;
  if (EVP_CipherFinal_ex(ctx_.get(), data.data() + plain_len, &tail) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG,
                             static_cast<int>(crypto::Aead::tag_len),
                             data.data() + plain_len) == 1;
}

bool XChaCha20Poly1305::open(std::span<std::uint8_t> data, Nonce nonce) noexcept {
  constexpr std::size_t tag = crypto::Aead::tag_len;
  if (data.size() < tag || data.size() - tag > static_cast<std::size_t>(INT_MAX)) return false;
  const std::size_t cipher_len = data.size() - tag;
  if (!init(nonce, 0)) return false;
  int len = 0;
  // The tag must be set before the final call, which compares it. Until that call succeeds, the
  // text decrypted in place is unverified.
  bool ok = EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag),
                                data.data() + cipher_len) == 1;
  if (ok && cipher_len > 0)
    ok = EVP_CipherUpdate(ctx_.get(), data.data(), &len, data.data(),
                          static_cast<int>(cipher_len)) == 1;
  int tail = 0;
  if (ok) ok = EVP_CipherFinal_ex(ctx_.get(), data.data() + cipher_len, &tail) == 1;
  // A forged packet leaves nothing of its would-be plain text behind.
  if (!ok) crypto::secure_zero(data.first(cipher_len));
  return ok;
}

// ---------------------------------------------------------------------------------------------
// UdpCipher

Result<UdpCipher> UdpCipher::create(ShadowsocksMethod method, ByteView user_key,
                                    std::uint64_t session_id) {
  if (!is_2022(method) || user_key.size() != key_len(method))
    return Error(ErrorKind::invalid_input, "shadowsocks udp cipher: wrong method or key length");
  // The session id plays no part here: sessions under one user key differ only by their packet
  // nonces.
  if (method == ShadowsocksMethod::blake3_chacha20_poly1305) {
    auto x = XChaCha20Poly1305::create(user_key);
    if (!x) return x.error();
    return UdpCipher(std::move(*x));
  }
  std::array<std::uint8_t, 8> id{};
  // Big-endian: for 0x0102030405060708, id[0] is 0x01 (shift 56) and id[7] is 0x08 (shift 0).
  for (int i = 0; i < 8; ++i) id[i] = static_cast<std::uint8_t>(session_id >> (56 - 8 * i));
  std::array<std::uint8_t, 32> subkey{};
  const std::span<std::uint8_t> sub(subkey.data(), user_key.size());
  derive_session_subkey(method, user_key, id, sub);
  auto aes = crypto::Aead::create(aead_kind(method), sub);
  // Wiped before the result is checked, so the failure path clears it too.
  crypto::secure_zero(subkey);
  if (!aes) return aes.error();
  return UdpCipher(std::move(*aes));
}

bool UdpCipher::seal(std::span<std::uint8_t> data, std::size_t plain_len,
                     ByteView nonce) noexcept {
  // Each constructor fills one of the two optionals, so an empty aes_ means xchacha_ is set. The
  // length test must come before the fixed-size Nonce is built, since a span of another length
  // would be undefined behaviour.
  if (aes_) {
    if (nonce.size() != crypto::Aead::nonce_len) return false;
    return aes_->seal(data, plain_len, crypto::Aead::Nonce(nonce.data(), nonce.size()));
  }
  if (nonce.size() != XChaCha20Poly1305::nonce_len) return false;
  return xchacha_->seal(data, plain_len, XChaCha20Poly1305::Nonce(nonce.data(), nonce.size()));
}

bool UdpCipher::open(std::span<std::uint8_t> data, ByteView nonce) noexcept {
  if (aes_) {
    if (nonce.size() != crypto::Aead::nonce_len) return false;
    return aes_->open(data, crypto::Aead::Nonce(nonce.data(), nonce.size()));
  }
  if (nonce.size() != XChaCha20Poly1305::nonce_len) return false;
  return xchacha_->open(data, XChaCha20Poly1305::Nonce(nonce.data(), nonce.size()));
}

// ---------------------------------------------------------------------------------------------
// The cache

std::size_t CipherKeyHash::operator()(const CipherKey& k) const noexcept {
  // Socket ids are small sequential numbers and session ids random: a multiplicative mix
  // spreads both over the table. The map compares whole keys, so this only picks buckets.
  std::uint64_t h = static_cast<std::uint64_t>(k.method) + 0x9E3779B97F4A7C15ULL;
  h = (h ^ k.socket_id) * 0xBF58476D1CE4E5B9ULL;
  // Multiplication carries bits only upwards; the shift brings the high ones down again before the
  // session id is mixed in.
  h = (h ^ (h >> 31) ^ k.session_id) * 0x94D049BB133111EBULL;
  return static_cast<std::size_t>(h ^ (h >> 29));
}

std::uint64_t next_socket_id() noexcept {
  static std::atomic<std::uint64_t> counter{0};
  // Relaxed order is enough because only uniqueness matters. fetch_add returns the old value,
  // hence the + 1.
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

namespace {

using CipherCache = ExpiringCache<CipherKey, std::shared_ptr<UdpCipher>, std::chrono::steady_clock,
                                  CipherKeyHash>;

CipherCache& thread_cache() {
  // Made at a thread's first use. With one cache per thread, neither the map nor the ciphers'
  // contexts need a lock.
  thread_local CipherCache cache(kCipherCacheCapacity, kCipherCacheTtl, ExpiryPolicy::since_access);
  return cache;
}

}  // namespace

Result<std::shared_ptr<UdpCipher>> get_cipher(ShadowsocksMethod method, std::uint64_t socket_id,
                                              ByteView user_key, std::uint64_t session_id) {
  CipherCache& cache = thread_cache();
  const CipherKey key{method, socket_id, session_id};
  // A hit ignores user_key, so a socket that changes its key needs a new socket id.
  if (auto* hit = cache.get(key)) return *hit;
  auto made = UdpCipher::create(method, user_key, session_id);
  if (!made) return made.error();
  auto cipher = std::make_shared<UdpCipher>(std::move(*made));
  cache.put(key, cipher);
  return cipher;
}

bool open_with_cached_cipher(ShadowsocksMethod method, std::uint64_t socket_id, ByteView user_key,
                             std::uint64_t session_id, std::span<std::uint8_t> data,
                             ByteView nonce) {
  CipherCache& cache = thread_cache();
  const CipherKey key{method, socket_id, session_id};
  // A packet that fails on a hit leaves the entry in place, so forged packets cannot push out a
  // live session's cipher.
  if (auto* hit = cache.get(key)) return (*hit)->open(data, nonce);
  auto made = UdpCipher::create(method, user_key, session_id);
  // The trial cipher lives on the stack and moves to the heap only after the packet has
  // authenticated.
  if (!made || !made->open(data, nonce)) return false;
  cache.put(key, std::make_shared<UdpCipher>(std::move(*made)));
  return true;
}

std::size_t cipher_cache_size() noexcept { return thread_cache().size(); }

}  // namespace zorvik::shadowsocks
