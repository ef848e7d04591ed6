/*
 * Checks the AES code from three sides: published single-block vectors, the output of the openssl
 * command, and cipher texts built by hand. The padding test needs cipher texts that
 * aes_cbc_encrypt would not produce, so it chains AesEcb blocks itself and hands the result to
 * aes_cbc_decrypt. It therefore leans on the single-block test: if that one fails, padding
 * failures say little. The comparison with openssl needs a shell with that command and a writable
 * temporary directory.
 */
#include "common/crypto/aes.hpp"

#include "common/crypto/base64.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace zorvik::crypto {
namespace {

// A malformed literal makes value() throw, so a typing slip in a vector cannot pass as an empty
// byte string.
Bytes hex(std::string_view text) { return hex_decode(text).value(); }

// Bytes count up from 0, which for 16, 24 and 32 bytes gives exactly the keys of the FIPS-197
// appendix C vectors.
Bytes key_of(std::size_t len) {
  Bytes key(len);
  for (std::size_t i = 0; i < len; ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

// Must equal the chain that raw_cbc starts from, or the first deciphered block would differ from
// the one the padding test laid out.
constexpr std::array<std::uint8_t, 16> kZeroIv{};

// Output of a shell command, trailing white space removed.
std::string run(const std::string& command) {
  std::string out;
  // A failed start yields an empty string. That cannot match by accident, because padded cipher
  // text has at least one block.
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
  return out;
}

TEST(AesEcb, MatchesTheStandardVectorsForAllKeySizes) {
  // FIPS-197 appendix C.
  const Bytes plain = hex("00112233445566778899aabbccddeeff");
  const std::pair<std::size_t, const char*> cases[] = {
      {16, "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {24, "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {32, "8ea2b7ca516745bfeafc49904b496089"},
  };
  for (const auto& [key_len, expected] : cases) {
    auto aes = AesEcb::create(key_of(key_len));
    ASSERT_TRUE(aes) << key_len;
    std::array<std::uint8_t, 16> block;
    std::copy(plain.begin(), plain.end(), block.begin());
    aes->encrypt_block(block, block);  // in place
    EXPECT_EQ(hex_encode(block), expected);
    aes->decrypt_block(block, block);
    EXPECT_EQ(Bytes(block.begin(), block.end()), plain);
  }
  // 20 bytes lies between two valid lengths, so this shows that lengths are matched exactly and
  // not rounded.
  EXPECT_FALSE(AesEcb::create(key_of(20)));
  EXPECT_FALSE(AesEcb::create({}));
}

TEST(AesCbc, MatchesTheOpensslCommandForAllKeySizes) {
  const auto dir = std::filesystem::temp_directory_path();
  const auto path = dir / ("zorvik-aes-cbc-" + std::to_string(::getpid()) + ".bin");
  const Bytes iv = hex("0f0e0d0c0b0a09080706050403020100");
  for (std::size_t key_len : {16, 24, 32}) {
    // The lengths sit around the block edge: 0 and 16 gain a whole padding block, 15 gains one
    // byte, 17 gains 15, and 100 gains 12 to reach 112.
    for (std::size_t len : {0, 1, 15, 16, 17, 100}) {
      SCOPED_TRACE("key " + std::to_string(key_len) + " length " + std::to_string(len));
      Bytes plain(len);
      for (std::size_t i = 0; i < len; ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + 1);
      // The temporary stream is closed at the end of this statement, so the data is on file before
      // openssl reads it. Opening also truncates what the previous round wrote.
      std::ofstream(path, std::ios::binary)
          .write(reinterpret_cast<const char*>(plain.data()), static_cast<std::streamsize>(len));
      // key_len * 8 gives the 128, 192 or 256 in the cipher name. The -A option keeps the base64
      // on one line, as base64_encode writes it.
      const std::string expected =
          run("openssl enc -aes-" + std::to_string(key_len * 8) + "-cbc -K " +
              hex_encode(key_of(key_len)) + " -iv " + hex_encode(iv) + " -base64 -A -in " +
              path.string());
      std::array<std::uint8_t, 16> iv_block;
      std::copy(iv.begin(), iv.end(), iv_block.begin());
      auto cipher = aes_cbc_encrypt(key_of(key_len), iv_block, plain);
      ASSERT_TRUE(cipher);
      EXPECT_EQ(base64_encode(*cipher), expected);
      auto back = aes_cbc_decrypt(key_of(key_len), iv_block, *cipher);
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, plain);
    }
  }
  std::filesystem::remove(path);
}

TEST(AesCbc, RefusesBadKeysAndLengths) {
  EXPECT_FALSE(aes_cbc_encrypt(key_of(20), kZeroIv, Bytes{1, 2, 3}));
  // The input is one whole block here, so only the key length can cause the refusal.
  EXPECT_FALSE(aes_cbc_decrypt(key_of(20), kZeroIv, Bytes(16)));
  EXPECT_FALSE(aes_cbc_decrypt(key_of(32), kZeroIv, Bytes{}));
  EXPECT_FALSE(aes_cbc_decrypt(key_of(32), kZeroIv, Bytes(20)));
  EXPECT_FALSE(aes_cbc_decrypt(key_of(32), kZeroIv, Bytes(15)));
}

// Cipher text whose plain text is exactly `plain` (a whole number of blocks):
// CBC under a zero IV built from single-block encryptions.
Bytes raw_cbc(const Bytes& key, const Bytes& plain) {
  auto aes = AesEcb::create(key).value();
  Bytes out(plain.size());
  std::array<std::uint8_t, 16> chain{};
  for (std::size_t off = 0; off < plain.size(); off += 16) {
    std::array<std::uint8_t, 16> block;
    for (int i = 0; i < 16; ++i) block[i] = plain[off + i] ^ chain[i];
    // The encrypted block lands in chain, which serves both as output and as the value mixed into
    // the next block.
    aes.encrypt_block(block, chain);
    std::copy(chain.begin(), chain.end(), out.begin() + static_cast<std::ptrdiff_t>(off));
  }
  return out;
}

TEST(AesCbc, ChecksThePadding) {
  const Bytes key = key_of(32);
  struct Case {
    const char* name;
    Bytes plain;        // last block(s) as deciphered, padding included
    int kept;           // bytes left after unpadding, -1 for refused
  };
  // Positions count from the end, 1 being the last byte: {{1, 3}, {2, 3}, {3, 4}} sets b[15] and
  // b[14] to 3 and b[13] to 4.
  auto block = [](std::initializer_list<std::pair<int, std::uint8_t>> tail) {
    Bytes b(16, 0x41);
    for (auto [from_end, v] : tail) b[16 - from_end] = v;
    return b;
  };
  // Bytes 12 to 31 hold 20, so the padding begins inside the first block and 12 bytes remain.
  Bytes two_blocks_pad20(32, 0x41);
  std::fill(two_blocks_pad20.end() - 20, two_blocks_pad20.end(), 20);
  const Case cases[] = {
      {"one byte", block({{1, 1}}), 15},
      {"three bytes", block({{1, 3}, {2, 3}, {3, 3}}), 13},
      {"whole block", Bytes(16, 16), 0},
      {"zero pad byte", block({{1, 0}}), -1},
      {"pad longer than the data", block({{1, 17}}), -1},
      {"inconsistent pad bytes", block({{1, 3}, {2, 3}, {3, 4}}), -1},
      {"pad bytes differ at the far end", block({{1, 2}, {2, 1}}), -1},
      // Accepted as long as it stays inside the message.
      {"pad over two blocks", two_blocks_pad20, 12},
  };
  for (const Case& c : cases) {
    auto result = aes_cbc_decrypt(key, kZeroIv, raw_cbc(key, c.plain));
    if (c.kept < 0) {
      EXPECT_FALSE(result) << c.name;
    } else {
      ASSERT_TRUE(result) << c.name;
      EXPECT_EQ(*result, Bytes(c.plain.begin(), c.plain.begin() + c.kept)) << c.name;
    }
  }
}

}  // namespace
}  // namespace zorvik::crypto
