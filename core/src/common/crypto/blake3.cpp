/*
 * Hashes input as a binary tree of 1024-byte chunks. Blake3::update sends runs of whole chunks to
 * the widest usable kernel and gathers the rest in chunk_; each finished chunk's chaining value
 * goes to add_chunk_cv, which merges equal-sized subtrees on cv_stack_. The last chunk stays open
 * until finalize, because the root of the tree is compressed with a flag of its own and only the
 * end of the input shows which node that is. The plain, keyed and key-derivation modes differ just
 * in the key words and base flags.
 */
#include "common/crypto/blake3.hpp"

#include "common/crypto/blake3_simd.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <utility>

namespace zorvik::crypto {
namespace {

#include "common/crypto/blake3_kernel.hpp"

// Full 16-word state after compressing one block given as words.
inline void compress_words(const std::uint32_t* cv, const std::uint32_t* m,
                           std::uint32_t block_len, std::uint64_t counter, std::uint8_t flags,
                           std::uint32_t* v) {
  // The state is returned unfolded because callers need different parts: chaining values use 8
  // folded words, while root_bytes takes 16 and mixes cv in again.
  v[0] = cv[0], v[1] = cv[1], v[2] = cv[2], v[3] = cv[3];
  v[4] = cv[4], v[5] = cv[5], v[6] = cv[6], v[7] = cv[7];
  v[8] = kIv[0], v[9] = kIv[1], v[10] = kIv[2], v[11] = kIv[3];
  v[12] = static_cast<std::uint32_t>(counter);
  v[13] = static_cast<std::uint32_t>(counter >> 32);
  v[14] = block_len;
  v[15] = flags;
  rounds(v, m);
}

// Message words are little-endian, so a plain copy does on such hosts; others assemble each word
// from its bytes. The input needs no alignment.
inline void load_block(const std::uint8_t* block, std::uint32_t* m) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(m, block, kBlockLen);
  } else {
    for (int i = 0; i < 16; ++i) m[i] = load_le32(block + 4 * i);
  }
}

// Compresses one 64-byte block into cv.
inline void compress_in_place(std::uint32_t* cv, const std::uint8_t* block,
                              std::uint32_t block_len, std::uint64_t counter,
                              std::uint8_t flags) {
  std::uint32_t m[16];
  std::uint32_t v[16];
  load_block(block, m);
  compress_words(cv, m, block_len, counter, flags, v);
  for (int i = 0; i < 8; ++i) cv[i] = v[i] ^ v[i + 8];
}

// One whole chunk straight from the input.
void hash_chunk_scalar(const std::uint8_t* input, const std::uint32_t* key,
                       std::uint64_t counter, std::uint8_t flags, std::uint8_t* out) {
  std::uint32_t cv[8];
  // A copy, since each block overwrites cv and the same key must start every chunk.
  std::memcpy(cv, key, sizeof cv);
  for (std::size_t b = 0; b < kChunkLen / kBlockLen; ++b) {
    std::uint8_t f = flags;
    if (b == 0) f |= kChunkStart;
    // All 16 blocks share the chunk's counter; only the first and last carry an extra flag.
    if (b == kChunkLen / kBlockLen - 1) f |= kChunkEnd;
    compress_in_place(cv, input + b * kBlockLen, kBlockLen, counter, f);
  }
  for (int i = 0; i < 8; ++i) store_le32(out + 4 * i, cv[i]);
}

// Four chunks in the baseline vector unit (SSE2 on x86-64, NEON on arm64);
// little-endian hosts only.
void hash4_generic(const std::uint8_t* const* inputs, const std::uint32_t* key,
                   std::uint64_t counter, std::uint8_t flags, std::uint8_t* out) {
  hash_chunks<4>(inputs, key, counter, flags, out);
}

using ChunksFn = void (*)(const std::uint8_t* const*, const std::uint32_t*, std::uint64_t,
                          std::uint8_t, std::uint8_t*);
// One call of fn hashes `lanes` chunks and writes 32 bytes for each, in input order.
struct Kernel {
  std::size_t lanes;
  ChunksFn fn;
};

// Multi-chunk kernels this CPU can run, widest first.
struct KernelSet {
  // Room for one AVX-512, one AVX2 and one generic entry; a further kernel needs a larger array.
  // The order matters, because hash_whole_chunks takes the first entry that fits.
  Kernel k[3];
  int count = 0;
};

KernelSet detect_kernels() {
  KernelSet set;
#ifdef ZORVIK_BLAKE3_X86
  // Fills in the CPU data the queries below read, in case this runs before the start-up code has
  // done so.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) set.k[set.count++] = {16, detail::blake3_hash16_avx512};
  if (__builtin_cpu_supports("avx2")) set.k[set.count++] = {8, detail::blake3_hash8_avx2};
#endif
  if constexpr (std::endian::native == std::endian::little) set.k[set.count++] = {4, hash4_generic};
  return set;
}

const KernelSet& kernels() {
  // Detection runs once, at first use, and the language makes that initialisation thread-safe.
  static const KernelSet set = detect_kernels();
  return set;
}

// 16 is the widest kernel, so the default sets no limit. Relaxed access is enough because the
// number guards no other data.
std::atomic<std::size_t> g_max_lanes{16};

// A node's output before it is turned into a chaining value or root bytes.
struct Output {
  // The chaining value going into the compression, not its result.
  std::uint32_t cv[8];
  std::uint32_t block[16];
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint8_t flags;

  void chaining_value(std::uint32_t* out) const {
    std::uint32_t v[16];
    compress_words(cv, block, block_len, counter, flags, v);
    for (int i = 0; i < 8; ++i) out[i] = v[i] ^ v[i + 8];
  }

  void root_bytes(std::span<std::uint8_t> out) const {
    // Numbers the 64-byte output blocks and takes the place of the node's own counter. A 100-byte
    // request uses blocks 0 and 1, the second cut to 36 bytes, so a longer output starts with the
    // same bytes as a shorter one.
    std::uint64_t output_counter = 0;
    std::size_t pos = 0;
    while (pos < out.size()) {
      std::uint32_t v[16];
      compress_words(cv, block, block_len, output_counter, flags | kRoot, v);
      std::uint8_t bytes[64];
      for (int i = 0; i < 8; ++i) {
        store_le32(bytes + 4 * i, v[i] ^ v[i + 8]);
        store_le32(bytes + 32 + 4 * i, v[i + 8] ^ cv[i]);
      }
      const std::size_t take = std::min<std::size_t>(64, out.size() - pos);
      std::memcpy(out.data() + pos, bytes, take);
      pos += take;
      ++output_counter;
    }
  }
};

// The children's chaining values form the message block, left one first; swapping them changes the
// hash. Parents start from the key words, not from a child, and have counter 0.
Output parent_output(const std::uint32_t* left, const std::uint32_t* right,
                     const std::uint32_t* key, std::uint8_t flags) {
  Output o;
  std::memcpy(o.cv, key, sizeof o.cv);
  std::memcpy(o.block, left, 32);
  std::memcpy(o.block + 8, right, 32);
  o.counter = 0;
  o.block_len = kBlockLen;
  o.flags = flags | kParent;
  return o;
}

void key_words(std::span<const std::uint8_t, 32> key, std::uint32_t* words) {
  for (int i = 0; i < 8; ++i) words[i] = load_le32(key.data() + 4 * i);
}

}  // namespace

namespace detail {
// Caps the kernel width (16, 8, 4, or 1 for the plain path); lets tests check
// every kernel this CPU has against the same vectors.
void blake3_limit_lanes(std::size_t max_lanes) noexcept {
  g_max_lanes.store(max_lanes, std::memory_order_relaxed);
}
}  // namespace detail

void Blake3::ChunkState::reset(const std::uint32_t* key, std::uint64_t chunk_counter,
                               std::uint8_t base_flags) noexcept {
  std::memcpy(cv, key, sizeof cv);
  counter = chunk_counter;
  // Old bytes stay in buf; readers go by buf_len, so they are not hashed.
  buf_len = 0;
  blocks_compressed = 0;
  flags = base_flags;
}

// The caller must not pass more than the chunk still has room for, as nothing here stops at 1024
// bytes.
void Blake3::ChunkState::update(const std::uint8_t* input, std::size_t len) noexcept {
  while (len > 0) {
    // A full buffer is compressed only when more input is at hand. So 128 bytes into an empty
    // chunk compress one block and keep 64 bytes buffered, and 130 compress two and keep 2.
    if (buf_len == kBlockLen) {
      compress_in_place(cv, buf, kBlockLen, counter,
                        flags | (blocks_compressed == 0 ? kChunkStart : 0));
      ++blocks_compressed;
      buf_len = 0;
    }
    if (buf_len == 0) {
      // Whole blocks straight from the input; the chunk's last block always
      // stays buffered because it needs the end flag.
      while (len > kBlockLen) {
        compress_in_place(cv, input, kBlockLen, counter,
                          flags | (blocks_compressed == 0 ? kChunkStart : 0));
        ++blocks_compressed;
        input += kBlockLen;
        len -= kBlockLen;
      }
    }
    const std::size_t take = std::min<std::size_t>(kBlockLen - buf_len, len);
    std::memcpy(buf + buf_len, input, take);
    buf_len = static_cast<std::uint8_t>(buf_len + take);
    input += take;
    len -= take;
  }
}

Blake3::Blake3() noexcept : Blake3(kIv, 0) {}

// cv_stack_ is left unset; entries at or above stack_len_ must not be read.
Blake3::Blake3(const std::uint32_t* key, std::uint8_t flags) noexcept : flags_(flags) {
  std::memcpy(key_, key, sizeof key_);
  chunk_.reset(key_, 0, flags_);
}

Blake3 Blake3::keyed(std::span<const std::uint8_t, key_len> key) noexcept {
  std::uint32_t words[8];
  key_words(key, words);
  return Blake3(words, kKeyedHash);
}

// Two passes: the context is hashed to a 32-byte key, which then keys the returned hasher. The
// different flags keep the two passes apart from each other and from the other modes.
Blake3 Blake3::derive_key(std::string_view context) noexcept {
  Blake3 context_hasher(kIv, kDeriveKeyContext);
  context_hasher.update(context);
  const auto context_key = context_hasher.finalize();
  std::uint32_t words[8];
  key_words(context_key, words);
  return Blake3(words, kDeriveKeyMaterial);
}

// total_chunks includes the chunk being added and must not be 0, or the loop would not end. With 4
// (binary 100) cv merges twice, first with chunk 3, then with the pair of chunks 1 and 2. cv is
// overwritten on the way.
void Blake3::add_chunk_cv(std::uint32_t* cv, std::uint64_t total_chunks) noexcept {
  // Every completed subtree (a trailing zero bit of the chunk count) merges
  // with the chaining value on top of the stack.
  while ((total_chunks & 1) == 0) {
    --stack_len_;
    // The stack entry covers earlier input, so it is the left child.
    parent_output(cv_stack_[stack_len_], cv, key_, flags_).chaining_value(cv);
    total_chunks >>= 1;
  }
  // The stack now holds one entry per set bit of the chunk count, largest subtree at the bottom.
  std::memcpy(cv_stack_[stack_len_], cv, 32);
  ++stack_len_;
}

// chunk_ must be empty on entry, and more input must follow the last of these chunks, because
// their values are merged as non-root nodes.
void Blake3::hash_whole_chunks(const std::uint8_t* input, std::size_t count) noexcept {
  const KernelSet& set = kernels();
  const std::size_t max_lanes = g_max_lanes.load(std::memory_order_relaxed);
  std::uint64_t counter = chunk_.counter;
  // Sized for 16 lanes of 32 bytes; a wider kernel would need larger arrays here.
  std::uint8_t out[16 * 32];
  const std::uint8_t* inputs[16];
  std::uint32_t cv[8];
  while (count > 0) {
    std::size_t lanes = 1;
    ChunksFn fn = nullptr;
    for (int i = 0; i < set.count; ++i) {
      // The widest kernel that fits both the limit and the remaining chunks wins. With all three
      // available, 29 chunks run as 16, 8, 4 and 1.
      if (set.k[i].lanes <= max_lanes && set.k[i].lanes <= count) {
        lanes = set.k[i].lanes;
        fn = set.k[i].fn;
        break;
      }
    }
    if (fn != nullptr) {
      for (std::size_t l = 0; l < lanes; ++l) inputs[l] = input + l * kChunkLen;
      fn(inputs, key_, counter, flags_, out);
    } else {
      hash_chunk_scalar(input, key_, counter, flags_, out);
    }
    for (std::size_t l = 0; l < lanes; ++l) {
      for (int i = 0; i < 8; ++i) cv[i] = load_le32(out + 32 * l + 4 * i);
      // Raised first, because add_chunk_cv wants the number of chunks finished, not the index of
      // this one. The lanes must be added in input order.
      ++counter;
      add_chunk_cv(cv, counter);
    }
    input += lanes * kChunkLen;
    count -= lanes;
  }
  // Carries the counter on, so the next buffered chunk gets the right position.
  chunk_.reset(key_, counter, flags_);
}

Blake3& Blake3::update(ByteView input) noexcept {
  const std::uint8_t* p = input.data();
  std::size_t n = input.size();
  while (n > 0) {
    // A full chunk is closed only once more input shows it is not the last.
    if (chunk_.len() == kChunkLen) {
      std::uint32_t cv[8];
      Output o;
      std::memcpy(o.cv, chunk_.cv, sizeof o.cv);
      // The whole buffer is valid here: a length of 1024 means 15 blocks compressed and 64 bytes
      // waiting.
      load_block(chunk_.buf, o.block);
      o.counter = chunk_.counter;
      o.block_len = chunk_.buf_len;
      o.flags = chunk_.flags | kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0);
      o.chaining_value(cv);
      add_chunk_cv(cv, chunk_.counter + 1);
      chunk_.reset(key_, chunk_.counter + 1, flags_);
    }
    if (chunk_.len() == 0 && n > kChunkLen) {
      // The - 1 holds back at least one byte: 2048 bytes hash one chunk here and leave 1024, while
      // 2049 hash two and leave 1.
      const std::size_t count = (n - 1) / kChunkLen;
      hash_whole_chunks(p, count);
      p += count * kChunkLen;
      n -= count * kChunkLen;
      continue;
    }
    const std::size_t take = std::min<std::size_t>(kChunkLen - chunk_.len(), n);
    chunk_.update(p, take);
    p += take;
    n -= take;
  }
  return *this;
}

void Blake3::finalize(std::span<std::uint8_t> out) const noexcept {
  Output o;
  std::memcpy(o.cv, chunk_.cv, sizeof o.cv);
  // A short last block is filled with zeros, and block_len records its real length. Empty input
  // gives one block of length 0 that carries both the start and the end flag.
  std::uint8_t block[kBlockLen] = {};
  std::memcpy(block, chunk_.buf, chunk_.buf_len);
  load_block(block, o.block);
  o.counter = chunk_.counter;
  o.block_len = chunk_.buf_len;
  o.flags = chunk_.flags | kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0);
  // Folds from the top of the stack, the most recent and smallest subtree, down to the oldest;
  // what has been folded so far is the right child. With an empty stack the chunk itself is the
  // root. The work is done on copies, so the hasher can take more input.
  for (int i = stack_len_; i-- > 0;) {
    std::uint32_t right[8];
    o.chaining_value(right);
    o = parent_output(cv_stack_[i], right, key_, flags_);
  }
  o.root_bytes(out);
}

std::array<std::uint8_t, Blake3::out_len> Blake3::finalize() const noexcept {
  std::array<std::uint8_t, out_len> out;
  finalize(out);
  return out;
}

// The key words and chunk state become zero and flags_ stays, so this does not return the hasher
// to its starting state; build a new one to hash again.
void Blake3::wipe() noexcept {
  secure_zero({reinterpret_cast<std::uint8_t*>(key_), sizeof key_});
  secure_zero({reinterpret_cast<std::uint8_t*>(&chunk_), sizeof chunk_});
  secure_zero({reinterpret_cast<std::uint8_t*>(cv_stack_), sizeof cv_stack_});
  stack_len_ = 0;
}

std::array<std::uint8_t, 32> blake3(ByteView input) noexcept {
  return Blake3().update(input).finalize();
}

std::array<std::uint8_t, 32> blake3_keyed(std::span<const std::uint8_t, 32> key,
                                          ByteView input) noexcept {
  return Blake3::keyed(key).update(input).finalize();
}

std::array<std::uint8_t, 32> blake3_derive_key(std::string_view context,
                                               ByteView material) noexcept {
  std::array<std::uint8_t, 32> out;
  blake3_derive_key(context, material, out);
  return out;
}

void blake3_derive_key(std::string_view context, ByteView material,
                       std::span<std::uint8_t> out) noexcept {
  Blake3 hasher = Blake3::derive_key(context);
  hasher.update(material);
  hasher.finalize(out);
  // Comes last because finalize still reads the key and the chunk state.
  hasher.wipe();
}

}  // namespace zorvik::crypto
