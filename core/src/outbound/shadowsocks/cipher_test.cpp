/*
 * Checks how configured method names and passwords become keys, and how those keys drive sealing,
 * opening, salts and identity headers. The method and key tests build a whole codec through one
 * helper, so a name has to pass the method check before its password is turned into a key. The
 * cipher tests work below that on session ciphers and byte buffers, comparing with fixed reference
 * bytes or undoing the result with the crypto primitives. Random output has no fixed answer, so it
 * is judged by properties such as range, spread and absence of repeats, the last of these also
 * across a fork.
 */
#include "outbound/shadowsocks/cipher.hpp"

#include "common/crypto/aes.hpp"
#include "common/crypto/base64.hpp"
#include "common/crypto/blake3.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include <set>
#include <string>
#include <vector>

namespace zorvik::shadowsocks {
namespace {

using crypto::hex_encode;

// Tail of the message for a known but unsupported name. It starts with a space because it is
// appended straight after the quoted name. Messages are compared whole, so a change to the
// supported methods or their order in the text must be repeated here.
constexpr char kAll[] =
    " (only aes-128-gcm, aes-256-gcm, 2022-blake3-aes-128-gcm, 2022-blake3-aes-256-gcm, "
    "2022-blake3-chacha20-poly1305 are supported)";

// Byte i is seed + 7 * i modulo 256, so seed 2 gives 2, 9, 16 and so on. Different seeds give
// different keys, which lets a test tell which key ended up in which place.
std::string b64(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return crypto::base64_encode(b);
}

Result<ShadowsocksCodec> codec(std::string_view method, std::string_view password,
                               std::vector<std::string> ids = {}) {
  return ShadowsocksCodec::create(Address::domain("server.example", 8388), method, password, ids);
}

TEST(ShadowsocksMethods, NamesAndRefusals) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
  };
  // The table below keeps bare pointers into these two strings, so they must be named locals that
  // outlive it. A temporary's c_str() inside a row would dangle by the time the loop reads it.
  const std::string unsupported_none = std::string("unsupported shadowsocks method 'none'") + kAll;
  const std::string unsupported_chacha =
      std::string("unsupported shadowsocks method 'chacha20-ietf-poly1305'") + kAll;
  const Case cases[] = {
      {"aes-128-gcm", nullptr},
      {"aes-256-gcm", nullptr},
      {"2022-blake3-aes-128-gcm", nullptr},
      {"2022-blake3-aes-256-gcm", nullptr},
      {"2022-blake3-chacha20-poly1305", nullptr},
      {"plain", unsupported_none.c_str()},
      {"none", unsupported_none.c_str()},
      {"chacha20-ietf-poly1305", unsupported_chacha.c_str()},
      {"rc4-MD5", "bad shadowsocks method 'rc4-MD5'"},
      // Names are matched exactly, letter case included.
      {"AES-128-GCM", "bad shadowsocks method 'AES-128-GCM'"},
      {"2022-BLAKE3-aes-128-gcm", "bad shadowsocks method '2022-BLAKE3-aes-128-gcm'"},
      {"Plain", "bad shadowsocks method 'Plain'"},
      {" aes-128-gcm", "bad shadowsocks method ' aes-128-gcm'"},
      {"", "bad shadowsocks method ''"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto m = parse_method(c.text);
    // A 2022 key that fits every accepted method's parse step is not needed: the method check
    // comes first, so a malformed password must still report the method error.
    auto r = codec(c.text, c.error ? "%%% not base64 %%%" : "");
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      // For an accepted name the codec result is left unchecked, since the password passed here is
      // no real key. Just the name lookup and the supported list count.
      ASSERT_TRUE(m);
      EXPECT_TRUE(is_supported(*m));
    }
  }
  EXPECT_EQ(parse_method("AES-128-GCM"), std::nullopt);
  EXPECT_EQ(method_name(*parse_method("2022-blake3-chacha20-poly1305")),
            "2022-blake3-chacha20-poly1305");
}

TEST(ShadowsocksKeys, Md5ChainForAeadMethods) {
  // Reference values from an independent MD5 implementation.
  auto k16 = codec("aes-128-gcm", "zorvik-test-password");
  ASSERT_TRUE(k16);
  EXPECT_EQ(hex_encode(k16->key), "00d4bc023d321d720dae022e603e7695");
  auto k32 = codec("aes-256-gcm", "zorvik-test-password");
  ASSERT_TRUE(k32);
  // The first 16 bytes equal the aes-128-gcm key above: the chain's first MD5 block is the same,
  // and a longer key merely appends the next block.
  EXPECT_EQ(hex_encode(k32->key),
            "00d4bc023d321d720dae022e603e769569da68ff559e312bb23faa4b07373185");
  EXPECT_TRUE(k32->identity_keys->empty());
  // Identity keys configured on an AEAD method become part of the password.
  auto joined = codec("aes-128-gcm", "pw", {"k1", "k2"});
  ASSERT_TRUE(joined);
  EXPECT_EQ(hex_encode(joined->key), "2a9cbcff71938e71021d11b255499639");
  EXPECT_TRUE(joined->identity_keys->empty());
}

TEST(ShadowsocksKeys, Base64KeysFor2022Methods) {
  const std::string k32 = b64(32, 1);
  const std::string k16 = b64(16, 2);
  std::string unpadded = k32;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  // Makes sure there was padding to strip: 32 bytes encode to 43 characters and one '='. Without
  // it the unpadded case would just repeat the padded one.
  ASSERT_NE(unpadded, k32);

  struct Case {
    const char* method;
    std::string password;
    bool ok;
    const char* error_part;
  };
  const Case cases[] = {
      {"2022-blake3-aes-256-gcm", k32, true, ""},
      {"2022-blake3-aes-256-gcm", unpadded, true, ""},
      {"2022-blake3-chacha20-poly1305", k32, true, ""},
      {"2022-blake3-aes-128-gcm", k16, true, ""},
      {"2022-blake3-aes-256-gcm", k16, false, "must be 32 bytes, found 16 bytes"},
      {"2022-blake3-aes-128-gcm", k32, false, "must be 16 bytes, found 32 bytes"},
      {"2022-blake3-aes-128-gcm", "c2VjcmV0 c2VjcmV0", false, "not valid base64"},
      {"2022-blake3-aes-128-gcm", "A", false, "not valid base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.password);
    auto r = codec(c.method, c.password);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().message();
      // The key is encoded again with padding, which the unpadded password lacks, so whole texts
      // could differ for equal keys. The first 20 characters hold no padding at either key length
      // and cover the first 15 key bytes.
      EXPECT_EQ(crypto::base64_encode(r->key).substr(0, 20), c.password.substr(0, 20));
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find(c.error_part), std::string::npos)
          << r.error().message();
      EXPECT_NE(r.error().message().find(c.method), std::string::npos);
      // One password is the single letter "A", so this also requires that the error text for that
      // case contains no capital A.
      EXPECT_EQ(r.error().message().find(c.password), std::string::npos) << "secret leaked";
    }
  }
  // A base64 text whose unused low bits are not zero is refused (one spelling per key).
  Bytes raw(16, 0xAB);
  std::string strict = crypto::base64_encode(raw);  // "q6urq6urq6urq6urq6urqw=="
  std::string loose = strict;
  // 16 bytes are 128 bits, but 22 characters carry 132, so the last four bits of character 21 are
  // unused. 'w' is 110000 and 'x' is 110001: a lenient decoder would return the same key for both.
  loose[21] = 'x';  // 'w' -> 'x' sets an unused bit
  EXPECT_TRUE(codec("2022-blake3-aes-128-gcm", strict));
  EXPECT_FALSE(codec("2022-blake3-aes-128-gcm", loose));
}

TEST(ShadowsocksKeys, IdentityKeysJoinedBeforeThePassword) {
  const std::string a = b64(16, 10), b = b64(16, 20), c = b64(16, 30);
  auto separate = codec("2022-blake3-aes-128-gcm", c, {a, b});
  // The colon is not a base64 character, so splitting on it is unambiguous; the last piece becomes
  // the user key.
  auto in_password = codec("2022-blake3-aes-128-gcm", a + ":" + b + ":" + c);
  for (auto* r : {&separate, &in_password}) {
    ASSERT_TRUE(*r) << r->error().message();
    EXPECT_EQ(crypto::base64_encode((*r)->key), c);
    ASSERT_EQ((*r)->identity_keys->size(), 2u);
    EXPECT_EQ(crypto::base64_encode((*r)->identity_keys->at(0)), a);  // outermost first
    EXPECT_EQ(crypto::base64_encode((*r)->identity_keys->at(1)), b);
  }
  // An identity key that is not base64 is named by position, never by value.
  auto bad = codec("2022-blake3-aes-128-gcm", c, {a, "not*base64"});
  ASSERT_FALSE(bad);
  // Positions in the message count from one, so the bad entry at index 1 is reported as key 2.
  EXPECT_NE(bad.error().message().find("identity key 2"), std::string::npos);
  EXPECT_EQ(bad.error().message().find("not*base64"), std::string::npos);
  // The ChaCha method has no identity keys: the ":" makes the key text invalid.
  EXPECT_FALSE(codec("2022-blake3-chacha20-poly1305", b64(32, 1), {b64(32, 2)}));
  EXPECT_EQ(join_identity_keys(std::vector<std::string>{}, "p"), "p");
}

TEST(ShadowsocksCipher, AeadSubkeyAndNonceCounterMatchReference) {
  // HKDF-SHA1 subkey and AES-GCM output computed with an independent library.
  auto key = codec("aes-128-gcm", "zorvik-test-password");
  ASSERT_TRUE(key);
  Bytes salt(16);
  for (std::size_t i = 0; i < 16; ++i) salt[i] = static_cast<std::uint8_t>(i);
  std::array<std::uint8_t, 16> subkey{};
  derive_session_subkey(ShadowsocksMethod::aes_128_gcm, key->key, salt, subkey);
  EXPECT_EQ(hex_encode(subkey), "7d807d5abfe5b18546806487454fcb81");

  auto cipher = SessionCipher::create(ShadowsocksMethod::aes_128_gcm, key->key, salt);
  ASSERT_TRUE(cipher);
  Bytes len_chunk = {0x00, 0x05};
  len_chunk.resize(2 + tag_len);
  // Uses nonce 0; the data chunk sealed next uses nonce 1. Both expected values hold only in this
  // order. The buffer was grown by the tag length first because the tag is written behind the two
  // plain bytes.
  ASSERT_TRUE(cipher->seal(len_chunk, 2));
  EXPECT_EQ(hex_encode(len_chunk), "279a6e6ae3e00cc90aeeb164572738a65211");
  Bytes data = {'h', 'e', 'l', 'l', 'o'};
  data.resize(5 + tag_len);
  ASSERT_TRUE(cipher->seal(data, 5));
  EXPECT_EQ(hex_encode(data), "a0b3051a07696a6d476646a7e35fa169d5304ea063");

  // The opening side counts the same way; a failed open still advances the counter.
  auto reader = SessionCipher::create(ShadowsocksMethod::aes_128_gcm, key->key, salt);
  ASSERT_TRUE(reader);
  // Opening works in place, so the damaged chunk is a copy and the original stays intact for the
  // second attempt.
  Bytes bad = len_chunk;
  bad[0] ^= 1;
  EXPECT_FALSE(reader->open(bad));
  EXPECT_FALSE(reader->open(len_chunk));  // nonce 1 no longer matches the length chunk
  EXPECT_FALSE(SessionCipher::create(ShadowsocksMethod::none, {}, {}));
  EXPECT_FALSE(SessionCipher::create(ShadowsocksMethod::aes_256_gcm, key->key, salt));
}

TEST(ShadowsocksCipher, NonceCounterCarriesAcrossBytes) {
  Bytes key(32, 7), salt(32, 9);
  auto c = SessionCipher::create(ShadowsocksMethod::blake3_aes_256_gcm, key, salt);
  ASSERT_TRUE(c);
  Bytes buf(tag_len);
  // An empty plain text still yields a tag and uses up one nonce. After 255 seals the low byte is
  // 255; the 256th wraps it to 0 and carries 1 into the next byte. Without the carry, nonce 0
  // would come round again under the same key.
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(c->seal(buf, 0));
  const std::array<std::uint8_t, 12> expected{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(c->nonce(), expected);
}

TEST(ShadowsocksCipher, SaltsPaddingAndIdentityHeaders) {
  for (int i = 0; i < 200; ++i) {
    Bytes one(1);
    generate_nonce(one);
    // With a single byte, "not all zero" means the byte itself is not zero. Without the redraw,
    // 200 draws would hit a zero in roughly half of the runs.
    EXPECT_NE(one[0], 0);
    EXPECT_EQ(get_aead_2022_padding_size(1), 0u);
    EXPECT_LE(get_aead_2022_padding_size(0), kMaxPadding2022);
  }
  // Salts come from a per-thread reserve refilled many times over here: none may repeat.
  std::set<Bytes> salts;
  // Alternating 16 and 32 bytes draws 72000 bytes in all.
  for (int i = 0; i < 3000; ++i) {
    Bytes salt(i % 2 == 0 ? 16 : 32);
    generate_nonce(salt);
    EXPECT_TRUE(salts.insert(salt).second) << i;
  }
  Bytes large(5000);
  generate_nonce(large);
  EXPECT_NE(std::count(large.begin(), large.end(), 0), 5000);
  std::set<std::size_t> seen;
  for (int i = 0; i < 200; ++i) seen.insert(get_aead_2022_padding_size(0));
  // 200 uniform draws from 901 sizes give about 179 different ones on average, so the bound of 50
  // leaves ample room for chance.
  EXPECT_GT(seen.size(), 50u);

  // Identity headers: header i decrypts, under the subkey of key i for this salt, to the first
  // 16 bytes of BLAKE3 of the next key (the user key after the last identity key).
  for (auto m : {ShadowsocksMethod::blake3_aes_128_gcm, ShadowsocksMethod::blake3_aes_256_gcm}) {
    const std::size_t klen = key_len(m);
    std::vector<Bytes> ids = {Bytes(klen, 0x11), Bytes(klen, 0x22)};
    // The output starts with one byte already in it to show that headers are appended: 1 + 2 * 16
    // = 33 bytes, with header i at offset 1 + 16 * i.
    Bytes user(klen, 0x33), salt(klen, 0x44), out = {0xEE};
    make_stream_identity_headers(m, ids, user, salt, out);
    ASSERT_EQ(out.size(), 1 + 32u);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      Bytes material = ids[i];
      material.insert(material.end(), salt.begin(), salt.end());
      auto sub = crypto::blake3_derive_key("shadowsocks 2022 identity subkey", material);
      // The derived output is cut to the method's key length, so the same derivation serves
      // AES-128 and AES-256.
      auto aes = crypto::AesEcb::create(ByteView(sub.data(), klen));
      ASSERT_TRUE(aes);
      std::array<std::uint8_t, 16> block{};
      std::copy_n(out.begin() + 1 + 16 * i, 16, block.begin());
      aes->decrypt_block(block, block);
      // With two identity keys, header 0 must hold the hash of the second identity key and header
      // 1 that of the user key.
      const auto hash = crypto::blake3(i + 1 < ids.size() ? ids[i + 1] : user);
      EXPECT_TRUE(std::equal(block.begin(), block.end(), hash.begin())) << i;
    }
    Bytes none;
    make_stream_identity_headers(m, {}, user, salt, none);
    EXPECT_TRUE(none.empty());
  }
  Bytes none;
  make_stream_identity_headers(ShadowsocksMethod::blake3_chacha20_poly1305, {Bytes(32, 1)},
                               Bytes(32, 2), Bytes(32, 3), none);
  EXPECT_TRUE(none.empty());
}

TEST(ShadowsocksCipher, ForkedChildNeverRepeatsTheParentsNonces) {
  Bytes warm(16);
  generate_nonce(warm);  // this thread now holds a reserve that a child would inherit
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::array<std::uint8_t, 32> nonce{};
    generate_nonce(nonce);
    const bool sent = write(fds[1], nonce.data(), nonce.size()) == 32;
    // Leaves without running exit handlers or flushing the stdio buffers copied from the parent,
    // so the child cannot carry on as a second test run.
    _exit(sent ? 0 : 1);
  }
  // The parent must drop its write end, or a child that dies early would not show up as end of
  // file on the read below.
  close(fds[1]);
  Bytes parent(32);
  generate_nonce(parent);
  Bytes child(32);
  std::size_t got = 0;
  // Waits at most 100 rounds of 100 ms, about ten seconds, so a stuck child cannot hang the test.
  // Partial reads are gathered until all 32 bytes are in.
  for (int round = 0; round < 100 && got < child.size(); ++round) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = read(fds[0], child.data() + got, child.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fds[0]);
  // Without this kill, waitpid could block for good on a child that never finishes. The child is
  // reaped before the assertions, so a failure there leaves no zombie.
  if (got < child.size()) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_EQ(got, child.size());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(parent, child);
}

}  // namespace
}  // namespace zorvik::shadowsocks
