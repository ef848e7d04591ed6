/*
 * Checks the packet codec against a second implementation of the wire format, built here from the
 * crypto primitives. Sent packets are opened by the test's own code and compared field by field;
 * received packets are built by ServerPacket or a local helper and given to the codec, which must
 * return the right fields or the exact error. Further tests cover the XChaCha20 primitives and the
 * cipher cache. Opening works in place, so a packet buffer is rebuilt or copied before it is
 * opened again. The cache outlives a single test, so its size is compared with a value taken at
 * the start.
 */
#include "outbound/shadowsocks/udp_packet.hpp"

#include "common/crypto/aead.hpp"
#include "common/crypto/aes.hpp"
#include "common/crypto/blake3.hpp"
#include "outbound/shadowsocks/test_server.hpp"
#include "outbound/shadowsocks/udp_cipher.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zorvik::shadowsocks {
namespace {

using test_peer::append_u16;
using test_peer::append_u64;
using test_peer::be16;
using test_peer::be64;

// Repeatable bytes for keys, nonces and payloads. Seeds that differ by a multiple of 23 give the
// same bytes, because 11 * 23 = 253: seeds 1 and 24 both start at 11. Two keys meant to differ
// must avoid such pairs.
Bytes pattern(std::size_t n, unsigned seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 37 + seed * 11) % 253);
  return b;
}

// server_session_id stays 0, as sending reads only the other two fields.
PacketControl ctl(std::uint64_t session, std::uint64_t packet) {
  PacketControl c;
  c.client_session_id = session;
  c.packet_id = packet;
  return c;
}

IdentityKeys ids_of(std::vector<Bytes> keys) {
  return std::make_shared<const std::vector<Bytes>>(std::move(keys));
}

UdpPacketCodec make_codec(ShadowsocksMethod m, const Bytes& key, std::vector<Bytes> ids = {}) {
  // value() throws when creation fails, so tests of refused keys call create themselves.
  return UdpPacketCodec::create(m, key, ids_of(std::move(ids))).value();
}

// Expected address bytes come from write_address, so the packet tests check where the address sits
// and that it arrives whole, not how it is encoded.
Bytes address_bytes(const Address& a) {
  Bytes b;
  EXPECT_TRUE(write_address(a, b));
  return b;
}

// The derivation input is the key followed by the session id. Only the first key.size() bytes are
// filled, so callers must cut the result to that length; for a 16-byte key the other half stays
// zero.
std::array<std::uint8_t, 32> subkey_of(const Bytes& key, std::uint64_t session) {
  Bytes material = key;
  append_u64(material, session);
  std::array<std::uint8_t, 32> sub{};
  crypto::blake3_derive_key("shadowsocks 2022 session subkey", material,
                            std::span(sub.data(), key.size()));
  return sub;
}

crypto::AeadKind aes_kind(const Bytes& key) {
  // The key length alone picks the cipher, so this holds only for the 16-byte and 32-byte AES keys
  // used here.
  return key.size() == 16 ? crypto::AeadKind::aes_128_gcm : crypto::AeadKind::aes_256_gcm;
}

// A server-to-client 2022 packet, built from the wire description with the crypto primitives.
struct ServerPacket {
  // The default values form a packet the codec accepts, so a test changes just the field it is
  // about.
  std::uint64_t server_session = 0x1122334455667788;
  std::uint64_t packet_id = 7;
  std::uint8_t type = 1;
  // Seconds added to the current time; a negative value puts the packet in the past.
  std::int64_t skew = 0;
  std::uint64_t client_session = 0xAABBCCDD00112233;
  // The length written into the packet. It can disagree with the bytes that really follow when
  // padding_bytes is set.
  std::uint16_t padding = 0;
  Bytes padding_bytes;  // when set, replaces `padding` zero bytes (for overlong lengths)
  Bytes address = address_bytes(Address::domain("reply.example", 5353));
  Bytes payload = pattern(100, 3);

  Bytes body() const {
    Bytes b{type};
    // A negative skew becomes a huge unsigned number and the sum wraps back, so -31 gives now
    // minus 31. The clock is read when the packet is sealed, not when the struct is made.
    append_u64(b, test_peer::now_secs() + static_cast<std::uint64_t>(skew));
    append_u64(b, client_session);
    append_u16(b, padding);
    if (padding_bytes.empty()) {
      b.resize(b.size() + padding);
    } else {
      b.insert(b.end(), padding_bytes.begin(), padding_bytes.end());
    }
    b.insert(b.end(), address.begin(), address.end());
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
  }

  // Returns a whole datagram. ChaCha seals the ids together with the body behind a clear nonce;
  // AES seals the body alone and encrypts the ids as a separate block in front.
  Bytes seal(ShadowsocksMethod m, const Bytes& key) const {
    Bytes header;
    append_u64(header, server_session);
    append_u64(header, packet_id);
    if (m == ShadowsocksMethod::blake3_chacha20_poly1305) {
      Bytes out = pattern(24, 77);
      Bytes plain = header;
      const Bytes b = body();
      plain.insert(plain.end(), b.begin(), b.end());
      // Room for the tag, which seal writes behind the plain.size() - 16 bytes of plaintext.
      plain.resize(plain.size() + 16);
      auto x = XChaCha20Poly1305::create(key).value();
      EXPECT_TRUE(x.seal(plain, plain.size() - 16,
                         XChaCha20Poly1305::Nonce(out.data(), XChaCha20Poly1305::nonce_len)));
      out.insert(out.end(), plain.begin(), plain.end());
      return out;
    }
    const auto sub = subkey_of(key, server_session);
    auto aead = crypto::Aead::create(aes_kind(key), crypto::ByteView(sub.data(), key.size())).value();
    Bytes sealed = body();
    const std::size_t n = sealed.size();
    sealed.resize(n + 16);
    // The nonce is taken from the plain header, so the encrypted copy goes into its own buffer
    // below and header is left unchanged.
    EXPECT_TRUE(aead.seal(sealed, n, crypto::Aead::Nonce(header.data() + 4, 12)));
    // The user key encrypts this block even when the codec under test has identity keys, since
    // those play no part in replies.
    auto ecb = crypto::AesEcb::create(key).value();
    Bytes out(16);
    ecb.encrypt_block(std::span<const std::uint8_t, 16>(header.data(), 16),
                      std::span<std::uint8_t, 16>(out.data(), 16));
    out.insert(out.end(), sealed.begin(), sealed.end());
    return out;
  }
};

TEST(HChaCha20, MatchesThePublishedVector) {
  // The HChaCha20 test vector of the XChaCha20 draft (section 2.2.1).
  std::array<std::uint8_t, 32> key{};
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
  const std::array<std::uint8_t, 16> input{0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x4a,
                                           0x00, 0x00, 0x00, 0x00, 0x31, 0x41, 0x59, 0x27};
  const std::array<std::uint8_t, 32> want{
      0x82, 0x41, 0x3b, 0x42, 0x27, 0xb2, 0x7b, 0xfe, 0xd3, 0x0e, 0x42, 0x50, 0x8a, 0x87, 0x7d, 0x73,
      0xa0, 0xf9, 0xe4, 0xd5, 0x8a, 0x74, 0xa8, 0x53, 0xc1, 0x2e, 0xc4, 0x13, 0x26, 0xd3, 0xec, 0xdc};
  EXPECT_EQ(hchacha20(key, input), want);
}

TEST(HChaCha20, IsTheChaCha20BlockBeforeTheFinalAddition) {
  // A ChaCha20 block whose 16-byte counter-and-nonce is the input is the permuted state plus the
  // initial state; HChaCha20 is words 0-3 and 12-15 of the permuted state. Checked against the
  // library's ChaCha20 for inputs whose words carry into every byte.
  static const std::uint32_t sigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  // ChaCha20 reads its state words in little-endian order, so this does too.
  auto word = [](const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
  };
  for (std::uint8_t seed : {0x00, 0x5a, 0xff}) {
    std::array<std::uint8_t, 32> key{};
    std::array<std::uint8_t, 16> input{};
    // The cast keeps the low byte, so keys and inputs wrap around and cover high as well as low
    // values.
    for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(seed + 37 * i);
    for (std::size_t i = 0; i < 16; ++i) input[i] = static_cast<std::uint8_t>(seed ^ (91 * i));
    std::array<std::uint8_t, 64> block{};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    // OpenSSL takes a 16-byte IV for ChaCha20, the block counter in the first four bytes and the
    // nonce in the rest, so the HChaCha20 input can be passed whole.
    ASSERT_EQ(EVP_EncryptInit_ex2(ctx, EVP_chacha20(), key.data(), input.data(), nullptr), 1);
    // Encrypting 64 zero bytes in place leaves the raw keystream block.
    ASSERT_EQ(EVP_EncryptUpdate(ctx, block.data(), &len, block.data(), 64), 1);
    EVP_CIPHER_CTX_free(ctx);
    std::array<std::uint8_t, 32> want{};
    for (int i = 0; i < 8; ++i) {
      // Output words 0 to 3 are state words 0 to 3, and output words 4 to 7 are state words 12 to
      // 15: i = 4 reads word 12.
      const int w = i < 4 ? i : i + 8;
      // Words 0 to 3 started as the constants and words 12 to 15 as the input, so word 12 started
      // as input word 0.
      const std::uint32_t initial = i < 4 ? sigma[i] : word(input.data() + 4 * (i - 4));
      // Unsigned subtraction works modulo 2^32 and so undoes the final addition exactly, even
      // where it had overflowed.
      const std::uint32_t v = word(block.data() + 4 * w) - initial;
      for (int b = 0; b < 4; ++b) want[4 * i + b] = static_cast<std::uint8_t>(v >> (8 * b));
    }
    EXPECT_EQ(hchacha20(key, input), want) << int(seed);
  }
}

TEST(XChaCha20Poly1305, RoundTripsAndRefusesTampering) {
  const Bytes key = pattern(32, 1);
  auto x = XChaCha20Poly1305::create(key).value();
  const Bytes nonce = pattern(24, 2);
  const XChaCha20Poly1305::Nonce n(nonce.data(), 24);
  const Bytes plain = pattern(1000, 3);
  Bytes buf = plain;
  buf.resize(plain.size() + 16);
  ASSERT_TRUE(x.seal(buf, plain.size(), n));
  EXPECT_NE(Bytes(buf.begin(), buf.begin() + 1000), plain);
  // open decrypts in place, so each attempt works on its own copy and buf keeps the sealed bytes.
  Bytes copy = buf;
  ASSERT_TRUE(x.open(copy, n));
  EXPECT_EQ(Bytes(copy.begin(), copy.begin() + 1000), plain);

  Bytes flipped = buf;
  // One flipped bit in the middle of the ciphertext must make the tag check fail.
  flipped[500] ^= 1;
  EXPECT_FALSE(x.open(flipped, n));
  Bytes other_nonce = nonce;
  other_nonce[20] ^= 1;  // a byte of the ChaCha20 nonce part, not of the subkey input
  copy = buf;
  // The derived subkey is the same as before, so this failure shows that the last eight nonce
  // bytes are used as well.
  EXPECT_FALSE(x.open(copy, XChaCha20Poly1305::Nonce(other_nonce.data(), 24)));
  // A 16-byte key is refused at creation; the construction needs 32 bytes.
  EXPECT_FALSE(XChaCha20Poly1305::create(pattern(16, 1)));
}

// ---------------------------------------------------------------------------------------------
// Sending: the packets are opened here with the crypto primitives alone.

struct OpenedRequest {
  std::uint64_t session = 0, packet = 0;
  // The plaintext from the type byte on, with the tag already cut off.
  Bytes body;
};

// Opens a client packet of a 2022 AES method, checking each identity header.
std::optional<OpenedRequest> open_aes_request(const Bytes& pkt, const Bytes& key,
                                              const std::vector<Bytes>& ids) {
  // The sealed part starts behind the separate header and one block for each identity key: 16 with
  // none, 48 with two.
  const std::size_t front = 16 + 16 * ids.size();
  // The packet must hold its headers and a tag, or the reads and the final resize below would go
  // out of range.
  if (pkt.size() < front + 16) return std::nullopt;
  auto outer = crypto::AesEcb::create(ids.empty() ? key : ids[0]).value();
  std::array<std::uint8_t, 16> header{};
  // The separate header is opened first, because each identity block is masked with its plain
  // bytes.
  outer.decrypt_block(std::span<const std::uint8_t, 16>(pkt.data(), 16), header);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto ecb = crypto::AesEcb::create(ids[i]).value();
    std::array<std::uint8_t, 16> plain{};
    ecb.decrypt_block(std::span<const std::uint8_t, 16>(pkt.data() + 16 + 16 * i, 16), plain);
    const auto next = crypto::blake3(i + 1 < ids.size() ? ids[i + 1] : key);
    // Removing the mask leaves the first 16 bytes of the next key's hash. For the last identity
    // key the next key is the user key, so the loop proves the whole chain and its order.
    for (int j = 0; j < 16; ++j) plain[j] ^= header[j];
    if (std::memcmp(plain.data(), next.data(), 16) != 0) return std::nullopt;
  }
  OpenedRequest out;
  out.session = be64(Bytes(header.begin(), header.end()), 0);
  out.packet = be64(Bytes(header.begin(), header.end()), 8);
  const auto sub = subkey_of(key, out.session);
  auto aead = crypto::Aead::create(aes_kind(key), crypto::ByteView(sub.data(), key.size())).value();
  Bytes sealed(pkt.begin() + static_cast<std::ptrdiff_t>(front), pkt.end());
  // A wrong key, session id or body ends here with nullopt, which lets tests use this function for
  // packets that must not open as well.
  if (!aead.open(sealed, crypto::Aead::Nonce(header.data() + 4, 12))) return std::nullopt;
  sealed.resize(sealed.size() - 16);
  out.body = std::move(sealed);
  return out;
}

TEST(UdpPacketSend, Aes2022LayoutWithZeroOneAndTwoIdentityKeys) {
  const Address target = Address::domain("dns.example", 53);
  const Bytes target_bytes = address_bytes(target);
  for (auto m : {ShadowsocksMethod::blake3_aes_128_gcm, ShadowsocksMethod::blake3_aes_256_gcm}) {
    const Bytes key = pattern(key_len(m), 9);
    for (std::size_t n_ids = 0; n_ids <= 2; ++n_ids) {
      SCOPED_TRACE(std::string(method_name(m)) + " identity keys " + std::to_string(n_ids));
      std::vector<Bytes> ids;
      // These seeds give identity keys that differ from each other and from the user key, so keys
      // used in the wrong order would be noticed.
      for (std::size_t i = 0; i < n_ids; ++i) ids.push_back(pattern(key_len(m), 20 + i));
      auto codec = make_codec(m, key, ids);
      const Bytes payload = pattern(300, 4);
      Bytes pkt;
      ASSERT_TRUE(codec.encrypt_send_buffer(target, ctl(0x0102030405060708, 42), payload, pkt));
      // With two identity keys and the 15-byte address this is 16 + 32 + 11 + 15 + 300 + 16 = 390.
      // No padding is counted, as the payload isn't empty.
      EXPECT_EQ(pkt.size(), 16 + 16 * n_ids + 11 + target_bytes.size() + payload.size() + 16);
      // Opened with the keys the server knows, the headers and the body are as sent.
      auto opened = open_aes_request(pkt, key, ids);
      ASSERT_TRUE(opened);
      EXPECT_EQ(opened->session, 0x0102030405060708u);
      EXPECT_EQ(opened->packet, 42u);
      const Bytes& b = opened->body;
      ASSERT_GE(b.size(), 11u);
      EXPECT_EQ(b[0], 0);
      const auto ts = be64(b, 1);
      // Both values are unsigned, so the smaller is subtracted from the larger to avoid a wrap.
      // Two seconds allow for the clock moving on during the test.
      EXPECT_LE(ts > test_peer::now_secs() ? ts - test_peer::now_secs()
                                           : test_peer::now_secs() - ts,
                2u);
      EXPECT_EQ(be16(b, 9), 0) << "no padding behind a non-empty payload";
      Bytes rest(b.begin() + 11, b.end());
      Bytes expect = target_bytes;
      expect.insert(expect.end(), payload.begin(), payload.end());
      EXPECT_EQ(rest, expect);
      // The separate header is not readable with the user key once identity keys are in use.
      if (n_ids > 0) {
        // Without the identity keys the opener uses the wrong key for the header and also looks
        // for the body too early, so it must give up.
        EXPECT_FALSE(open_aes_request(pkt, key, {}));
      }
    }
  }
}

TEST(UdpPacketSend, EmptyPayloadCarriesZeroPadding) {
  const Bytes key = pattern(16, 5);
  auto codec = make_codec(ShadowsocksMethod::blake3_aes_128_gcm, key);
  const Address target = Address(SocketAddr::v4({127, 0, 0, 1}, 9));
  std::size_t largest = 0;
  // The padding length varies between packets and may be 0, so a single packet proves nothing;
  // only the largest of 64 has to be above zero.
  for (int i = 0; i < 64; ++i) {
    Bytes pkt;
    ASSERT_TRUE(codec.encrypt_send_buffer(target, ctl(77, 2 + static_cast<std::uint64_t>(i)), {},
                                          pkt));
    auto opened = open_aes_request(pkt, key, {});
    ASSERT_TRUE(opened);
    const std::size_t pad = be16(opened->body, 9);
    ASSERT_LE(pad, 900u);
    // The 7 is an IPv4 address: type, four address bytes and two port bytes. Nothing may follow
    // it, since the payload is empty.
    ASSERT_EQ(opened->body.size(), 11 + pad + 7);
    for (std::size_t j = 0; j < pad; ++j) ASSERT_EQ(opened->body[11 + j], 0);
    largest = std::max(largest, pad);
  }
  EXPECT_GT(largest, 0u) << "64 empty packets without any padding";
}

TEST(UdpPacketSend, ChachaIgnoresIdentityKeysAndSealsTheWholePacket) {
  const auto m = ShadowsocksMethod::blake3_chacha20_poly1305;
  const Bytes key = pattern(32, 6);
  // The identity key is accepted but must leave no trace: the size check below has no room for an
  // extra 16-byte block.
  auto codec = make_codec(m, key, {pattern(32, 7)});
  const Address target = Address(SocketAddr::v4({10, 0, 0, 1}, 443));
  const Bytes payload = pattern(50, 8);
  Bytes pkt;
  ASSERT_TRUE(codec.encrypt_send_buffer(target, ctl(99, 3), payload, pkt));
  // 24 nonce, 16 ids, 11 fixed fields, 7 address, 50 payload and 16 tag make 124 bytes.
  ASSERT_EQ(pkt.size(), 24 + 16 + 11 + 7 + payload.size() + 16);
  auto x = XChaCha20Poly1305::create(key).value();
  Bytes sealed(pkt.begin() + 24, pkt.end());
  ASSERT_TRUE(x.open(sealed, XChaCha20Poly1305::Nonce(pkt.data(), 24)));
  EXPECT_EQ(be64(sealed, 0), 99u);
  EXPECT_EQ(be64(sealed, 8), 3u);
  // Offsets count from the start of the opened part: session id at 0, packet id at 8, type at 16,
  // timestamp at 17, padding length at 25, address at 27 and payload at 34.
  EXPECT_EQ(sealed[16], 0);
  EXPECT_EQ(be16(sealed, 25), 0);
  EXPECT_EQ(Bytes(sealed.begin() + 27 + 7, sealed.end() - 16), payload);
}

TEST(UdpPacketSend, AeadPacketIsSaltAndOneSealedAddressAndPayload) {
  for (auto m : {ShadowsocksMethod::aes_128_gcm, ShadowsocksMethod::aes_256_gcm}) {
    SCOPED_TRACE(method_name(m));
    const Bytes key = pattern(key_len(m), 10);
    auto codec = make_codec(m, key);
    const Address target = Address::domain("a.example", 80);
    const Bytes payload = pattern(1400, 11);
    Bytes pkt;
    // The control fields can stay empty, because the AEAD form carries no session or packet id.
    ASSERT_TRUE(codec.encrypt_send_buffer(target, {}, payload, pkt));
    // For these two methods the salt is as long as the key.
    const std::size_t salt = key_len(m);
    test_peer::PeerCipher opener(false, key, Bytes(pkt.begin(), pkt.begin() + salt));
    // Everything behind the salt is opened in a single call, which fails if the codec had sealed
    // the address and payload separately.
    auto plain = opener.open(Bytes(pkt.begin() + salt, pkt.end()));
    ASSERT_TRUE(plain);
    Bytes expect = address_bytes(target);
    expect.insert(expect.end(), payload.begin(), payload.end());
    EXPECT_EQ(*plain, expect);
  }
}

TEST(UdpPacketSend, RefusesANameTheAddressFormCannotCarry) {
  // One method from each packet family, as both must refuse the name.
  for (auto m : {ShadowsocksMethod::aes_128_gcm, ShadowsocksMethod::blake3_aes_128_gcm}) {
    auto codec = make_codec(m, pattern(16, 1));
    Bytes pkt{1, 2, 3};
    // 256 is one more than a single length byte can hold; the 255-byte name below is the longest
    // that still fits.
    auto r = codec.encrypt_send_buffer(Address::domain(std::string(256, 'a'), 53), ctl(1, 2),
                                       pattern(10, 1), pkt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
    Bytes ok;
    EXPECT_TRUE(codec.encrypt_send_buffer(Address::domain(std::string(255, 'a'), 53), ctl(1, 2),
                                          pattern(10, 1), ok));
  }
}

TEST(UdpPacketCodec, RefusesIdentityKeysOfTheWrongLength) {
  // The packet form keys AES with each identity key itself.
  auto r = UdpPacketCodec::create(ShadowsocksMethod::blake3_aes_256_gcm, pattern(32, 1),
                                  ids_of({pattern(32, 2), pattern(16, 3)}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
  EXPECT_NE(r.error().message().find("identity key 2"), std::string::npos);
  // An empty identity key is a wrong length too, not a key to be skipped.
  EXPECT_FALSE(UdpPacketCodec::create(ShadowsocksMethod::blake3_aes_128_gcm, pattern(16, 1),
                                      ids_of({Bytes{}})));
}

// ---------------------------------------------------------------------------------------------
// Receiving

TEST(UdpPacketRecv, OpensServerPacketsOfEach2022Method) {
  for (auto m : {ShadowsocksMethod::blake3_aes_128_gcm, ShadowsocksMethod::blake3_aes_256_gcm,
                 ShadowsocksMethod::blake3_chacha20_poly1305}) {
    SCOPED_TRACE(method_name(m));
    const Bytes key = pattern(key_len(m), 12);
    // Identity keys change nothing on the way back.
    auto codec = make_codec(m, key, m == ShadowsocksMethod::blake3_chacha20_poly1305
                                        ? std::vector<Bytes>{}
                                        : std::vector<Bytes>{pattern(key_len(m), 13)});
    // No padding, the shortest padding and a long one: the address must be found behind each.
    for (std::uint16_t padding : {0, 1, 900}) {
      ServerPacket sp;
      sp.padding = padding;
      // Built again for each round, because opening overwrites the packet with its plaintext and
      // then the moved payload.
      Bytes pkt = sp.seal(m, key);
      auto r = codec.decrypt_recv_buffer(pkt);
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->source, Address::domain("reply.example", 5353));
      ASSERT_EQ(r->payload_len, sp.payload.size());
      // The payload must now sit at the very start of the buffer that held the packet.
      EXPECT_EQ(Bytes(pkt.begin(), pkt.begin() + 100), sp.payload);
      ASSERT_TRUE(r->control);
      EXPECT_EQ(r->control->server_session_id, sp.server_session);
      EXPECT_EQ(r->control->client_session_id, sp.client_session);
      EXPECT_EQ(r->control->packet_id, sp.packet_id);
    }
  }
}

TEST(UdpPacketRecv, RefusesBad2022Packets) {
  struct Case {
    const char* name;
    ShadowsocksMethod method;
    std::function<Bytes(const Bytes& key)> make;
    UdpProtocolError::Kind kind;
    std::string text;  // empty: checked by kind only
  };
  const auto aes = ShadowsocksMethod::blake3_aes_128_gcm;
  const auto chacha = ShadowsocksMethod::blake3_chacha20_poly1305;
  // Takes a change to the default packet, then a method, and returns the function that builds the
  // packet once the key is known. The method given here must match the one in the same case, or
  // the codec would fail for another reason than the one tested.
  auto with = [](auto change) {
    return [change](ShadowsocksMethod m) {
      return [change, m](const Bytes& key) {
        ServerPacket sp;
        change(sp);
        return sp.seal(m, key);
      };
    };
  };
  // The two short packets are one byte under their minimum, 16 + 11 + 16 = 43 for AES and 24 + 16
  // + 11 + 16 = 67 for ChaCha. Timestamp cases have no text because their message contains the
  // current time. All cases from the type check on are sealed with the right key, apart from the
  // two that must fail to decrypt.
  const std::vector<Case> cases = {
      {"aes 42 bytes", aes, [](const Bytes&) { return Bytes(42, 1); },
       UdpProtocolError::Kind::too_short, "packet too short, at least 43 bytes, but found 42 bytes"},
      {"chacha 66 bytes", chacha, [](const Bytes&) { return Bytes(66, 1); },
       UdpProtocolError::Kind::too_short, "packet too short, at least 67 bytes, but found 66 bytes"},
      {"type 0", aes, with([](ServerPacket& p) { p.type = 0; })(aes),
       UdpProtocolError::Kind::invalid_socket_type,
       "invalid socket type, expecting 0x1, but found 0x0"},
      {"chacha type 0", chacha, with([](ServerPacket& p) { p.type = 0; })(chacha),
       UdpProtocolError::Kind::invalid_socket_type,
       "invalid socket type, expecting 0x1, but found 0x0"},
      {"31 s behind", aes, with([](ServerPacket& p) { p.skew = -31; })(aes),
       UdpProtocolError::Kind::invalid_timestamp, ""},
      {"31 s ahead", chacha, with([](ServerPacket& p) { p.skew = 31; })(chacha),
       UdpProtocolError::Kind::invalid_timestamp, ""},
      {"padding past the end", aes,
       with([](ServerPacket& p) {
         // The packet claims 500 bytes of padding, but only 10 zero bytes, the 17-byte address and
         // the 100-byte payload follow, 127 in all. Skipping must fail instead of running past the
         // end.
         p.padding = 500;
         p.padding_bytes = Bytes(10, 0);
       })(aes),
       UdpProtocolError::Kind::invalid_address,
       "invalid address in packet, address parse from buffer occur error"},
      {"bad address type", aes, with([](ServerPacket& p) { p.address = {9, 1, 2}; })(aes),
       UdpProtocolError::Kind::invalid_address,
       "invalid address in packet, address type not support ,type:9"},
      {"sealed under another key", aes,
       [&](const Bytes&) { return ServerPacket{}.seal(aes, pattern(16, 200)); },
       UdpProtocolError::Kind::decrypt_error, "decrypt payload error"},
      {"chacha under another key", chacha,
       [&](const Bytes&) { return ServerPacket{}.seal(chacha, pattern(32, 200)); },
       UdpProtocolError::Kind::decrypt_error, "decrypt payload error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes key = pattern(key_len(c.method), 14);
    auto codec = make_codec(c.method, key);
    Bytes pkt = c.make(key);
    auto r = codec.decrypt_recv_buffer(pkt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().to_string();
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().to_string(), c.text);
    }
    // A refused packet leaves the codec usable.
    Bytes good = ServerPacket{}.seal(c.method, key);
    // The same codec must open a valid packet after the refusal, so no failed step may leave its
    // cached state broken.
    EXPECT_TRUE(codec.decrypt_recv_buffer(good));
  }
}

TEST(UdpPacketRecv, TimestampWindowIsThirtySecondsEachWay) {
  const auto m = ShadowsocksMethod::blake3_aes_256_gcm;
  const Bytes key = pattern(32, 15);
  auto codec = make_codec(m, key);
  // The limit itself is inside the window, in both directions.
  for (std::int64_t skew : {-30, 30}) {
    ServerPacket sp;
    sp.skew = skew;
    Bytes pkt = sp.seal(m, key);
    EXPECT_TRUE(codec.decrypt_recv_buffer(pkt)) << skew;
  }
  for (std::int64_t skew : {-31, 31}) {
    ServerPacket sp;
    sp.skew = skew;
    Bytes pkt = sp.seal(m, key);
    auto r = codec.decrypt_recv_buffer(pkt);
    ASSERT_FALSE(r);
    const std::string text = r.error().to_string();
    // rfind with start position 0 can match only at the beginning, so this tests for a prefix.
    EXPECT_EQ(text.rfind("invalid timestamp ", 0), 0u) << text;
    // The clock may tick between building and checking: the difference is the skew or one
    // second nearer zero.
    const std::string diff = text.substr(text.rfind(" = ") + 3);
    // The text behind the last " = " is the signed difference that the codec computed.
    const std::int64_t d = std::stoll(diff);
    EXPECT_TRUE(d == skew || d == skew + (skew < 0 ? 1 : -1)) << text;
    EXPECT_EQ(d < 0, skew < 0);
  }
}

TEST(UdpPacketRecv, RefusesAnOpenedPacketTooShortForItsFixedFields) {
  // A packet that opens but holds less than session ids, type, timestamp and padding length
  // must be refused without reading past its end.
  for (auto m : {ShadowsocksMethod::blake3_aes_128_gcm, ShadowsocksMethod::blake3_chacha20_poly1305}) {
    SCOPED_TRACE(method_name(m));
    const Bytes key = pattern(key_len(m), 16);
    auto codec = make_codec(m, key);
    const std::size_t front = m == ShadowsocksMethod::blake3_chacha20_poly1305 ? 24 + 16 : 16;
    // 11 body bytes: the shortest packet that passes the length check.
    ServerPacket sp;
    // The AES branch takes only the first 16 bytes of this packet, its encrypted separate header.
    Bytes full = sp.seal(m, key);
    Bytes header;
    append_u64(header, sp.server_session);
    append_u64(header, sp.packet_id);
    Bytes pkt;
    if (m == ShadowsocksMethod::blake3_chacha20_poly1305) {
      pkt = pattern(24, 1);
      Bytes plain = header;
      // Filled with ones up to 16 id bytes, 11 body bytes and 16 bytes for the tag. The values
      // don't matter, because the codec has to stop at the length before it looks at any field.
      plain.resize(16 + 11 + 16, 1);
      auto x = XChaCha20Poly1305::create(key).value();
      ASSERT_TRUE(x.seal(plain, 16 + 11, XChaCha20Poly1305::Nonce(pkt.data(), 24)));
      pkt.insert(pkt.end(), plain.begin(), plain.end());
    } else {
      const auto sub = subkey_of(key, sp.server_session);
      auto aead = crypto::Aead::create(aes_kind(key), crypto::ByteView(sub.data(), 16)).value();
      Bytes body(11 + 16, 1);
      // Sealed with the nonce from the same ids that the borrowed header carries, so the packet
      // really authenticates and gets as far as the second length check.
      ASSERT_TRUE(aead.seal(body, 11, crypto::Aead::Nonce(header.data() + 4, 12)));
      pkt.assign(full.begin(), full.begin() + 16);  // the encrypted separate header
      pkt.insert(pkt.end(), body.begin(), body.end());
    }
    ASSERT_EQ(pkt.size(), front + 11 + 16);
    auto r = codec.decrypt_recv_buffer(pkt);
    ASSERT_FALSE(r);
    // Both packets open to 16 + 11 = 27 bytes, while the fixed fields of a response need 35.
    EXPECT_EQ(r.error().kind(), UdpProtocolError::Kind::too_short);
  }
}

TEST(UdpPacketRecv, AeadPacketsAndTheirErrors) {
  const auto m = ShadowsocksMethod::aes_128_gcm;
  const Bytes key = pattern(16, 17);
  auto codec = make_codec(m, key);
  // Builds an AEAD reply under any key and with any plaintext, so the same helper makes the valid
  // packet, the wrongly keyed one and those with a bad address.
  auto server_packet = [&](const Bytes& k, const Bytes& plain) {
    // A new salt for each packet, as the subkey depends on it.
    Bytes salt = test_peer::random_salt(16);
    test_peer::PeerCipher c(false, k, salt);
    Bytes out = salt;
    const Bytes sealed = c.seal(plain);
    out.insert(out.end(), sealed.begin(), sealed.end());
    return out;
  };
  Bytes plain = address_bytes(Address(SocketAddr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 53)));
  const Bytes payload = pattern(512, 18);
  plain.insert(plain.end(), payload.begin(), payload.end());
  Bytes pkt = server_packet(key, plain);
  auto r = codec.decrypt_recv_buffer(pkt);
  ASSERT_TRUE(r) << r.error().to_string();
  // AEAD packets carry no session fields, so control must stay unset rather than hold zeros.
  EXPECT_FALSE(r->control);
  EXPECT_EQ(r->source.to_string(), "[::1]:53");
  ASSERT_EQ(r->payload_len, payload.size());
  EXPECT_EQ(Bytes(pkt.begin(), pkt.begin() + 512), payload);

  struct Case {
    Bytes pkt;
    std::string text;
  };
  // The first two never reach the cipher: 10 bytes don't fill the 16-byte salt, and 20 leave 4 for
  // the tag. The third fails to authenticate. The last two open correctly and fail in the address,
  // one with an unknown type and one with an IPv4 address cut off after two bytes.
  const std::vector<Case> cases = {
      {Bytes(10, 1), "packet too short for salt, at least 16 bytes, but only 10 bytes"},
      {Bytes(20, 1), "packet too short for tag, at least 16 bytes, but only 4 bytes"},
      {server_packet(pattern(16, 99), plain), "decrypt payload failed"},
      {server_packet(key, Bytes{7, 1, 2, 3}),
       "invalid address in packet, address type not support ,type:7"},
      {server_packet(key, Bytes{1, 127, 0}),
       "invalid address in packet, address parse from buffer occur error"},
  };
  for (const Case& c : cases) {
    // The cases are const and opening writes into its buffer, so each works on a copy.
    Bytes b = c.pkt;
    auto e = codec.decrypt_recv_buffer(b);
    ASSERT_FALSE(e) << c.text;
    EXPECT_EQ(e.error().to_string(), c.text);
    EXPECT_EQ(e.error().to_error().kind(), ErrorKind::invalid_data);
  }
}

// ---------------------------------------------------------------------------------------------
// The cipher cache

TEST(UdpCipherCache, SocketsNeverShareAnEntry) {
  const auto m = ShadowsocksMethod::blake3_aes_256_gcm;
  const Bytes key = pattern(32, 19);
  // Earlier tests may have left entries, so only the growth is checked.
  const std::size_t before = cipher_cache_size();
  // Equal keys, equal session id, two sockets: two entries, two cipher objects.
  auto a = make_codec(m, key);
  auto b = make_codec(m, key);
  ASSERT_NE(a.socket_id(), b.socket_id());
  // Both results are held to the end, so neither cipher can be freed and its address reused before
  // the comparison.
  auto ca = get_cipher(m, a.socket_id(), key, 5).value();
  auto cb = get_cipher(m, b.socket_id(), key, 5).value();
  EXPECT_NE(ca.get(), cb.get());
  EXPECT_EQ(get_cipher(m, a.socket_id(), key, 5).value().get(), ca.get()) << "a hit";
  // Three lookups add two entries, as the repeated one finds what is already there.
  EXPECT_EQ(cipher_cache_size(), before + 2);
}

TEST(UdpCipherCache, OnlyPacketsThatAuthenticateLeaveAnEntry) {
  // Junk datagrams each name a fresh server session: none may add an entry, while a good
  // packet still opens and adds its own, and a refused packet of a known session keeps it.
  for (auto m : {ShadowsocksMethod::blake3_aes_128_gcm, ShadowsocksMethod::blake3_chacha20_poly1305}) {
    SCOPED_TRACE(method_name(m));
    const Bytes key = pattern(key_len(m), 21);
    auto codec = make_codec(m, key);
    const std::size_t before = cipher_cache_size();
    for (unsigned i = 0; i < 2000; ++i) {
      // 120 bytes pass the length check, so the refusal must come from decryption.
      Bytes junk = pattern(120, i);
      // Writes the four bytes of i twice over the first eight. The pattern repeats every 23 seeds,
      // so this is what makes all 2000 datagrams different; for AES it also gives each another
      // decrypted header.
      for (std::size_t b = 0; b < 8; ++b) junk[b] = static_cast<std::uint8_t>(i >> (b % 4 * 8));
      auto r = codec.decrypt_recv_buffer(junk);
      ASSERT_FALSE(r);
      ASSERT_EQ(r.error().kind(), UdpProtocolError::Kind::decrypt_error);
    }
    // Another key's packets authenticate under no cipher of this socket either.
    for (std::uint64_t session = 1; session <= 50; ++session) {
      ServerPacket other;
      other.server_session = session;
      Bytes pkt = other.seal(m, pattern(key_len(m), 99));
      ASSERT_FALSE(codec.decrypt_recv_buffer(pkt));
    }
    EXPECT_EQ(cipher_cache_size(), before);

    Bytes good = ServerPacket{}.seal(m, key);
    ASSERT_TRUE(codec.decrypt_recv_buffer(good));
    // One successful packet adds exactly one entry.
    EXPECT_EQ(cipher_cache_size(), before + 1);
    Bytes again = ServerPacket{}.seal(m, key);
    // Changes the tag only. The header is intact, so the AES packet still names the session that
    // is already cached.
    again.back() ^= 1;
    EXPECT_FALSE(codec.decrypt_recv_buffer(again));
    Bytes third = ServerPacket{}.seal(m, key);
    EXPECT_TRUE(codec.decrypt_recv_buffer(third));
    // The refused packet neither removed the entry nor added one, and the third packet used it
    // again.
    EXPECT_EQ(cipher_cache_size(), before + 1);
  }
}

TEST(UdpCipherCache, ANewSocketNeverGetsACipherOfAnOldOne) {
  // One socket after another, each with its own key and the same session id; whatever memory
  // the new key copy lands in, its packets must be sealed under its own key.
  const auto m = ShadowsocksMethod::blake3_aes_128_gcm;
  const Address target = Address(SocketAddr::v4({127, 0, 0, 1}, 53));
  for (unsigned i = 0; i < 8; ++i) {
    const Bytes key = pattern(16, 30 + i);
    // The codec is destroyed at the end of each round, so the next key copy may be placed at the
    // same address. A cache that recognised keys by address could then return the cipher of the
    // previous socket.
    auto codec = std::make_unique<UdpPacketCodec>(make_codec(m, key));
    Bytes pkt;
    // Session and packet id are the same in every round, which leaves the socket and its key as
    // the only differences between lookups.
    ASSERT_TRUE(codec->encrypt_send_buffer(target, ctl(0x5151, 2), pattern(20, i), pkt));
    // The opener derives the subkey from this round's key, so a packet sealed with an older cipher
    // would fail here.
    EXPECT_TRUE(open_aes_request(pkt, key, {})) << "socket " << i;
  }
}

}  // namespace
}  // namespace zorvik::shadowsocks
