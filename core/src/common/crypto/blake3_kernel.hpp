// BLAKE3 compression rounds and the many-chunk kernel, written once over a
// "word" type W that is either std::uint32_t (one compression) or a vector of
// N words (N chunks compressed side by side, one per lane).
//
// This header is deliberately include-free and is included INSIDE an anonymous
// namespace, after <cstdint>, <cstring> and <utility>: every translation unit
// gets its own internal copy, compiled for that unit's instruction set (the
// AVX2 and AVX-512 units switch the target before including it). Internal
// linkage keeps the linker from mixing copies built for different CPUs.
// hash_chunks loads message words as they lie in memory and so serves
// little-endian hosts only; load_le32 and store_le32 are portable.

constexpr std::uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                  0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

enum : std::uint8_t {
  kChunkStart = 1 << 0,
  kChunkEnd = 1 << 1,
  kParent = 1 << 2,
  kRoot = 1 << 3,
  kKeyedHash = 1 << 4,
  kDeriveKeyContext = 1 << 5,
  kDeriveKeyMaterial = 1 << 6,
};

constexpr std::size_t kBlockLen = 64;
constexpr std::size_t kChunkLen = 1024;

// Message word order of each of the seven rounds: round r applies the fixed
// permutation r times to the identity.
struct Schedule {
  std::uint8_t s[7][16];
};
constexpr Schedule make_schedule() {
  constexpr std::uint8_t kPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
  Schedule out{};
  for (std::uint8_t i = 0; i < 16; ++i) out.s[0][i] = i;
  for (int r = 1; r < 7; ++r)
    for (int i = 0; i < 16; ++i) out.s[r][i] = out.s[r - 1][kPermutation[i]];
  return out;
}
constexpr Schedule kSchedule = make_schedule();

template <class W>
[[gnu::always_inline]] inline W rotr(W x, int n) {
  return (x >> n) | (x << (32 - n));
}

template <class W>
[[gnu::always_inline]] inline void g(W* v, int a, int b, int c, int d, W x, W y) {
  v[a] = v[a] + v[b] + x;
  v[d] = rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + y;
  v[d] = rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 7);
}

template <int R, class W>
[[gnu::always_inline]] inline void round_fn(W* v, const W* m) {
  constexpr const std::uint8_t* s = kSchedule.s[R];
  g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
  g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
  g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
  g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
  g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
  g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
  g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
  g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

// The seven rounds over a prepared 16-word state, unrolled.
template <class W>
[[gnu::always_inline]] inline void rounds(W* v, const W* m) {
  round_fn<0>(v, m);
  round_fn<1>(v, m);
  round_fn<2>(v, m);
  round_fn<3>(v, m);
  round_fn<4>(v, m);
  round_fn<5>(v, m);
  round_fn<6>(v, m);
}

[[gnu::always_inline]] inline std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

[[gnu::always_inline]] inline void store_le32(std::uint8_t* p, std::uint32_t w) {
  p[0] = static_cast<std::uint8_t>(w);
  p[1] = static_cast<std::uint8_t>(w >> 8);
  p[2] = static_cast<std::uint8_t>(w >> 16);
  p[3] = static_cast<std::uint8_t>(w >> 24);
}

// --- N chunks at once ------------------------------------------------------

template <int N>
struct Lanes {
  typedef std::uint32_t V __attribute__((vector_size(4 * N)));
};

// Transpose step: with block size B, row pair (a, b) exchanges the upper
// B-wide block of a with the lower B-wide block of b in every 2B-wide group.
template <int N, int B, bool Low>
constexpr int mix_index(int c) {
  const int off = c % (2 * B);
  if (Low) return off < B ? c : N + c - B;
  return off < B ? c + B : N + c;
}

template <int N, int B, bool Low, std::size_t... I>
[[gnu::always_inline]] inline typename Lanes<N>::V mix(typename Lanes<N>::V a,
                                                       typename Lanes<N>::V b,
                                                       std::index_sequence<I...>) {
  return __builtin_shufflevector(a, b, mix_index<N, B, Low>(static_cast<int>(I))...);
}

template <int N, int B>
[[gnu::always_inline]] inline void transpose_stage(typename Lanes<N>::V* rows) {
  if constexpr (B >= 1) {
    for (int i = 0; i < N; ++i) {
      if (i & B) continue;
      const auto lo = mix<N, B, true>(rows[i], rows[i + B], std::make_index_sequence<N>{});
      const auto hi = mix<N, B, false>(rows[i], rows[i + B], std::make_index_sequence<N>{});
      rows[i] = lo;
      rows[i + B] = hi;
    }
    transpose_stage<N, B / 2>(rows);
  }
}

// Compresses N whole chunks (inputs[i], each kChunkLen bytes) with chunk
// counters counter + i and writes their N chaining values, 32 bytes each, to
// out. Little-endian hosts only: message words are loaded as they lie.
template <int N>
[[gnu::always_inline]] inline void hash_chunks(const std::uint8_t* const* inputs,
                                               const std::uint32_t* key, std::uint64_t counter,
                                               std::uint8_t flags, std::uint8_t* out) {
  using V = typename Lanes<N>::V;
  V h[8];
  for (int i = 0; i < 8; ++i) h[i] = V{} + key[i];
  V ctr_lo, ctr_hi;
  for (int l = 0; l < N; ++l) {
    const std::uint64_t c = counter + static_cast<std::uint64_t>(l);
    ctr_lo[l] = static_cast<std::uint32_t>(c);
    ctr_hi[l] = static_cast<std::uint32_t>(c >> 32);
  }
  for (std::size_t block = 0; block < kChunkLen / kBlockLen; ++block) {
    // Gather word i of every lane into m[i]: load each lane's words in runs
    // of N, then transpose each N x N square.
    V m[16];
    for (int q = 0; q < 16 / N; ++q) {
      V rows[N];
      for (int l = 0; l < N; ++l)
        std::memcpy(&rows[l], inputs[l] + block * kBlockLen + 4 * N * q, sizeof(V));
      transpose_stage<N, N / 2>(rows);
      for (int i = 0; i < N; ++i) m[q * N + i] = rows[i];
    }
    std::uint8_t block_flags = flags;
    if (block == 0) block_flags |= kChunkStart;
    if (block == kChunkLen / kBlockLen - 1) block_flags |= kChunkEnd;
    V v[16] = {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7],
               V{} + kIv[0], V{} + kIv[1], V{} + kIv[2], V{} + kIv[3],
               ctr_lo, ctr_hi, V{} + static_cast<std::uint32_t>(kBlockLen),
               V{} + static_cast<std::uint32_t>(block_flags)};
    rounds(v, m);
    for (int i = 0; i < 8; ++i) h[i] = v[i] ^ v[i + 8];
  }
  for (int l = 0; l < N; ++l)
    for (int i = 0; i < 8; ++i) store_le32(out + 32 * l + 4 * i, h[i][l]);
}
