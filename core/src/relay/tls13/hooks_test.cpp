// The session-id generator and the raw key-exchange view of the key share.
#include <gtest/gtest.h>

#include "relay/tls13/connection.hpp"
#include "relay/tls13/test_support.hpp"

namespace zorvik::tls13 {
namespace {

using testing::hex;
using testing::unhex;

// Checks the hook that supplies the ClientHello's session id, and how the client treats faulty or
// repeated server answers. The recorder callback notes what the connection hands it, and the tests
// compare those notes with the bytes from take_output. Hand-made ServerHello and HelloRetryRequest
// records are then fed to receive; they must echo the 0xa5 session id that the recorder returned,
// except in the case that tests a wrong echo. The raw key agreement is checked against a second
// computation from the server side and against the recorded handshake values.
std::array<std::uint8_t, 32> fill(std::uint8_t v) {
  std::array<std::uint8_t, 32> a{};
  a.fill(v);
  return a;
}

// Filled in by the callback from recorder, which holds a reference, so an instance must outlive
// every call of that callback. The two pointers are borrowed from the key exchange; the tests only
// compare them with null after the callback has returned, and use the copied bytes for the rest.
struct Recorded {
  int calls = 0;
  Bytes hello;
  KeyExchange* kx = nullptr;
  RawEcdheExport* raw = nullptr;
  Bytes kx_public;
  std::array<std::uint8_t, 32> raw_agreement{};
};

// The client sends its first key share for `first` and only lists P-256 behind it. That makes a
// retry to P-256 legal and a retry to the group of `first` an error, which the tests below depend
// on.
std::shared_ptr<ClientConfig> config_with(std::shared_ptr<const KeyExchangeGroup> first) {
  auto c = std::make_shared<ClientConfig>();
  c->certificate_policy = testing::accept_any();
  c->groups = {std::move(first), std::make_shared<Secp256r1Group>()};
  return c;
}

// The callback keeps `rec` by reference but its own copy of the server's public key. It does the
// raw agreement while the hello is still being built, before any server answer exists.
SessionIdGenerator recorder(Recorded& rec, std::array<std::uint8_t, 32> server_public) {
  return [&rec, server_public](ByteView hello, KeyExchange* kx) {
    ++rec.calls;
    rec.hello.assign(hello.begin(), hello.end());
    rec.kx = kx;
    rec.raw = kx != nullptr ? kx->as_raw_ecdhe() : nullptr;
    if (kx != nullptr) rec.kx_public.assign(kx->public_key().begin(), kx->public_key().end());
    if (rec.raw != nullptr) rec.raw_agreement = rec.raw->ecdh_with(server_public);
    return fill(0xa5);
  };
}

TEST(SessionIdGenerator, SeesTheSentHelloWithAZeroedSessionId) {
  std::array<std::uint8_t, 32> server_private = fill(0x11);
  std::array<std::uint8_t, 32> base{};
  // X25519 applied to the base point, u = 9 in little-endian order, turns the private key into its
  // public key.
  base[0] = 9;
  std::array<std::uint8_t, 32> server_public = x25519(server_private, base);

  // Both groups must show the generator the same hello; they differ only in whether the key
  // exchange offers a raw view.
  for (bool reality : {true, false}) {
    SCOPED_TRACE(reality);
    Recorded rec;
    std::shared_ptr<const KeyExchangeGroup> group =
        reality ? std::shared_ptr<const KeyExchangeGroup>(std::make_shared<RealityX25519Group>())
                : std::make_shared<X25519Group>();
    auto c = ClientConnection::start(config_with(group), "example.com",
                                     recorder(rec, server_public));
    ASSERT_TRUE(c);
    Bytes out = c->take_output();
    // Drops the 5-byte record header, because the generator is given the bare handshake message.
    Bytes sent(out.begin() + 5, out.end());
    EXPECT_EQ(rec.calls, 1);
    ASSERT_EQ(rec.hello.size(), sent.size());
    // The id's length byte sits at 4 (message header) + 2 (version) + 32 (random) = 38, and the id
    // itself follows it.
    EXPECT_EQ(rec.hello[38], 32);
    EXPECT_EQ(hex(ByteView(rec.hello).subspan(kSessionIdOffset, 32)), hex(Bytes(32, 0)));
    EXPECT_EQ(hex(ByteView(sent).subspan(kSessionIdOffset, 32)), hex(fill(0xa5)));
    Bytes expected = rec.hello;
    // Patching just the 32 id bytes into the recorded hello must give the sent one, so nothing
    // else may change after the generator ran. An id computed over the hello would otherwise not
    // match what the server sees.
    std::fill(expected.begin() + kSessionIdOffset, expected.begin() + kSessionIdOffset + 32, 0xa5);
    EXPECT_EQ(hex(expected), hex(sent));
    // The key share in the hello is the key exchange's public key.
    ASSERT_NE(rec.kx, nullptr);
    std::string share = hex(rec.kx_public);
    // Group 0x001d is X25519 and 0x0020 is the share length of 32, so this finds the whole key
    // share entry rather than the key alone.
    EXPECT_NE(hex(sent).find("001d0020" + share), std::string::npos);
    if (reality) {
      ASSERT_NE(rec.raw, nullptr);
      // The raw agreement is X25519 with the key share's private key: the
      // server side computes it from the public key in the hello.
      std::array<std::uint8_t, 32> client_public{};
      std::copy(rec.kx_public.begin(), rec.kx_public.end(), client_public.begin());
      EXPECT_EQ(hex(rec.raw_agreement), hex(x25519(server_private, client_public)));
    } else {
      EXPECT_EQ(rec.raw, nullptr);
    }
  }
}

// Uses one key exchange for the raw agreement first and for the TLS agreement second. Both must
// give the recorded secret, so the raw step may neither consume nor alter the private key.
TEST(RealityKeyExchange, RawAgreementLeavesTheKeyForTheHandshake) {
  RealityX25519Group group;
  EXPECT_EQ(group.name(), "RealityX25519Group");
  EXPECT_EQ(group.group(), kGroupX25519);
  testing::ScriptedRandom random;
  // Scripting the recorded private key as the random block makes the key pair, and so the secrets
  // below, predictable.
  random.blocks = {unhex(trace::kClientPrivateKey)};
  auto kx = group.start(random.fn());
  ASSERT_TRUE(kx);
  EXPECT_EQ(hex((*kx)->public_key()), trace::kClientPublicKey);
  RawEcdheExport* raw = (*kx)->as_raw_ecdhe();
  ASSERT_NE(raw, nullptr);
  // Agreement with the recorded server share, once raw, then through TLS.
  std::array<std::uint8_t, 32> server_share{};
  Bytes sh = unhex(trace::kServerHelloRecord);
  // The 32 share bytes end 6 bytes before the end of the record; those last 6 are the size of a
  // supported_versions extension with its two-byte value.
  std::copy(sh.end() - 6 - 32, sh.end() - 6, server_share.begin());
  EXPECT_EQ(hex(raw->ecdh_with(server_share)), trace::kSharedSecret);
  auto secret = (*kx)->complete(server_share);
  ASSERT_TRUE(secret);
  EXPECT_EQ(hex(*secret), trace::kSharedSecret);
  // One step, and key shares of the wrong length.
  auto once = group.start_and_complete(random.fn(), server_share);
  ASSERT_TRUE(once);
  EXPECT_EQ(once->public_key.size(), 32u);
  // One byte short, one byte long and empty; the length must be refused before any agreement is
  // attempted on it.
  for (std::size_t len : {31u, 33u, 0u}) {
    auto k = group.start(random.fn());
    auto r = (*k)->complete(Bytes(len, 9));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "tls: invalid key share");
  }
  // A low-order point gives an all-zero secret, refused as well.
  auto k = X25519Group().start(random.fn());
  EXPECT_FALSE((*k)->complete(Bytes(32, 0)));
}

// A ServerHello or HelloRetryRequest record made by hand.
Bytes server_hello_record(ByteView random, ByteView session_id, std::uint16_t group,
                          ByteView share, bool with_share_key) {
  // The body is built first because the message header in front of it needs its final length. Each
  // open_block and close_block pair surrounds a field with a length prefix of the given number of
  // bytes.
  Bytes body;
  WireWriter w(body);
  w.u16(0x0303);
  w.bytes(random);
  std::size_t s = w.open_block(1);
  w.bytes(session_id);
  w.close_block(s);
  w.u16(TLS_AES_128_GCM_SHA256);
  w.u8(0);
  std::size_t e = w.open_block(2);
  w.u16(ext::supported_versions);
  w.u16(2);
  // The real version, TLS 1.3, appears only here; the body's version field and the record header
  // both carry 0x0303, as the protocol requires.
  w.u16(0x0304);
  w.u16(ext::key_share);
  std::size_t k = w.open_block(2);
  w.u16(group);
  // A retry names just the group it wants, while a ServerHello adds the length-prefixed share, so
  // this flag selects the form of the extension.
  if (with_share_key) {
    std::size_t kk = w.open_block(2);
    w.bytes(share);
    w.close_block(kk);
  }
  w.close_block(k);
  w.close_block(e);
  Bytes msg;
  WireWriter m(msg);
  m.u8(hs::server_hello);
  m.u24(static_cast<std::uint32_t>(body.size()));
  m.bytes(body);
  Bytes rec;
  write_record(rec, ContentType::handshake, 0x0303, msg);
  return rec;
}

// A ServerHello with this fixed random is read as a HelloRetryRequest, so server_hello_record can
// build both kinds.
const Bytes kHrrRandom = unhex("cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c");

// The second hello must reuse the id from the first one, so the generator's call count stays at 1
// across the retry.
TEST(SessionIdGenerator, NotCalledAgainAfterHelloRetryRequest) {
  Recorded rec;
  auto c = ClientConnection::start(config_with(std::make_shared<RealityX25519Group>()),
                                   "example.com", recorder(rec, fill(3)));
  ASSERT_TRUE(c);
  Bytes first = c->take_output();
  ASSERT_TRUE(c->receive(server_hello_record(kHrrRandom, fill(0xa5), kGroupSecp256r1, {}, false)));
  EXPECT_TRUE(c->hello_retry_requested());
  EXPECT_EQ(rec.calls, 1);
  Bytes out = c->take_output();
  // change_cipher_spec, then the second hello with the same random and id.
  ASSERT_GT(out.size(), 6u + 5u + 72u);
  // A record of type 0x14 with version 0x0303, length 1 and the single byte 1: 6 bytes in all,
  // which is why the next line skips 6 and then the 5-byte header of the hello's record.
  EXPECT_EQ(hex(ByteView(out).subspan(0, 6)), "140303000101");
  Bytes second(out.begin() + 6 + 5, out.end());
  Bytes hello1(first.begin() + 5, first.end());
  // The random starts after the 4-byte message header and the 2-byte version.
  EXPECT_EQ(hex(ByteView(second).subspan(6, 32)), hex(ByteView(hello1).subspan(6, 32)));
  EXPECT_EQ(hex(ByteView(second).subspan(kSessionIdOffset, 32)), hex(fill(0xa5)));
  EXPECT_NE(hex(second).find("00170041"), std::string::npos);  // a P-256 share now
  EXPECT_EQ(c->key_exchange_group(), kGroupSecp256r1);
  // A second retry is refused.
  auto again = c->receive(server_hello_record(kHrrRandom, fill(0xa5), kGroupX25519, {}, false));
  ASSERT_FALSE(again);
  // The alert tells the two refusals apart: a retry that is wrong in its group gives
  // illegal_parameter, but a second one is refused for arriving at all.
  EXPECT_NE(again.error().message().find("unexpected_message"), std::string::npos);
}

// Each record has one fault and is otherwise acceptable, so the alert can be traced to that fault.
// The id is 0xa5 throughout, matching the recorder, except in the last case, which sends 0x5a.
TEST(ServerHelloChecks, KeyShareAndRetryFaults) {
  Bytes random(32, 0x77);
  struct Case {
    const char* name;
    Bytes record;
    const char* alert;
  } cases[] = {
      {"31-byte share", server_hello_record(random, fill(0xa5), kGroupX25519, Bytes(31, 9), true),
       "illegal_parameter"},
      {"33-byte share", server_hello_record(random, fill(0xa5), kGroupX25519, Bytes(33, 9), true),
       "illegal_parameter"},
      {"share of another group",
       server_hello_record(random, fill(0xa5), kGroupSecp256r1, Bytes(65, 4), true),
       "illegal_parameter"},
      {"retry to the group already offered",
       server_hello_record(kHrrRandom, fill(0xa5), kGroupX25519, {}, false), "illegal_parameter"},
      {"retry to a group not offered",
       server_hello_record(kHrrRandom, fill(0xa5), 0x0018, {}, false), "illegal_parameter"},
      {"session id not echoed",
       server_hello_record(random, fill(0x5a), kGroupX25519, Bytes(32, 9), true),
       "illegal_parameter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorded rec;
    // A new connection for each case, since a refused record ends the one that received it.
    auto conn = ClientConnection::start(config_with(std::make_shared<X25519Group>()), "a.example",
                                        recorder(rec, fill(3)));
    ASSERT_TRUE(conn);
    (void)conn->take_output();
    auto r = conn->receive(c.record);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.alert), std::string::npos) << r.error().message();
  }
}

}  // namespace
}  // namespace zorvik::tls13
