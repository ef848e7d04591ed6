// The REALITY layer: settings checks, the sealed session id (opened here the
// way a server does, from its own private key), the certificate check, and
// whole handshakes against an independent Go server (tests/peers/reality).
#include "relay/reality/reality.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <fstream>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/x509.h>

#include "common/crypto/aead.hpp"
#include "common/crypto/base64.hpp"
#include "common/crypto/digest.hpp"
#include "common/io/pipe_stream.hpp"
#include "relay/tls/client_config.hpp"
#include "tests/peers/peer_process.hpp"

namespace zorvik::reality {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace std::chrono_literals;
using zorvik::testing::run_coro;

// Byte i is seed + 7 * i modulo 256, so keys are repeatable and two different seeds differ in
// every byte. Seed 1 starts 1, 8, 15.
std::array<std::uint8_t, 32> fixed_key(std::uint8_t seed) {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i * 7);
  return k;
}
std::array<std::uint8_t, 32> public_of(const std::array<std::uint8_t, 32>& priv) {
  // The X25519 base point is 9 in little-endian order, so only the first byte is set. Multiplying
  // it by the private key gives the public key.
  std::array<std::uint8_t, 32> base{9};
  return tls13::x25519(priv, base);
}
std::string url_safe_no_pad(ByteView b) {
  // Starts from standard base64, drops its padding and swaps the two symbols in which the
  // alphabets differ. The result is the spelling RealityConf::create tries first.
  std::string s = crypto::base64_encode(b);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return s;
}

TEST(RealityConf, ParsesOrRefusesSettings) {
  // A key whose base64 holds both "+"/"-" and "/"/"_" positions.
  std::array<std::uint8_t, 32> key{};
  // Three bytes of 0xfb split into the symbols 62, 63, 47 and 59, so the standard text starts
  // "+/v7" and the url-safe one "-_v7". The differing symbols therefore stand at offset 0, where
  // the padded url-safe case expects its fault.
  key.fill(0xfb);
  key[31] = 0xf0;
  const std::string standard = crypto::base64_encode(ByteView(key));  // 44 chars, one "="
  const std::string url = url_safe_no_pad(key);                       // 43 chars
  ASSERT_EQ(standard.size(), 44u);
  ASSERT_NE(standard.find('+'), std::string::npos);
  std::string standard_unpadded = standard.substr(0, 43);
  std::string url_padded = url + "=";
  std::array<std::uint8_t, 32> plain_key{};
  plain_key.fill(0x41);  // "QUFB...": no "+", "/", "-" or "_" in either spelling
  const std::string plain_unpadded = url_safe_no_pad(plain_key);

  const std::string e = "parse outbound setting err:";
  struct Case {
    std::string key, short_id;
    std::optional<std::string> version;
    std::string error;  // empty: accepted
    std::array<std::uint8_t, 8> short_id_bytes{};
    std::array<std::uint8_t, 3> version_bytes{26, 3, 27};
  };
  // A refused key is expected to show the fault of the second, standard attempt. The url-safe key
  // with "=" added first fails for its padding and then, as standard base64, on "-", which is byte
  // 45 at offset 0. The unpadded standard key fails on "+" in the first attempt, yet "Invalid
  // padding" is what the caller sees. In the first case 0x1a, 0x03, 0x1b is the default version
  // 26.3.27, which has to survive when no version is given.
  const std::vector<Case> cases = {
      {url, "", std::nullopt, "", {}, {0x1a, 0x03, 0x1b}},
      {standard, "1234", "1.8.24", "", {0x12, 0x34}, {1, 8, 24}},
      {plain_unpadded, "ABcd", "+1.0.255", "", {0xab, 0xcd}, {1, 0, 255}},
      {url, "0102030405060708", std::nullopt, "", {1, 2, 3, 4, 5, 6, 7, 8}},
      {url, "+1", std::nullopt, "", {0x01}},
      {standard_unpadded, "", std::nullopt, e + "reality public_key base64: Invalid padding"},
      {url_padded, "", std::nullopt,
       e + "reality public_key base64: Invalid byte 45, offset 0."},
      {url_safe_no_pad(Bytes(31, 0xfb)), "", std::nullopt, e + "reality public_key must be 32 bytes"},
      {crypto::base64_encode(Bytes(33, 1)), "", std::nullopt,
       e + "reality public_key must be 32 bytes"},
      {"abc!", "", std::nullopt, e + "reality public_key base64: Invalid byte 33, offset 3."},
      {"AAAAA", "", std::nullopt,
       e + "reality public_key base64: Encoded text cannot have a 6-bit remainder."},
      {"AB==", "", std::nullopt, e + "reality public_key base64: Invalid last symbol 66, offset 1."},
      {url, "123", std::nullopt, e + "reality short_id hex: hex string '123' has an odd length"},
      {url, "12zz", std::nullopt,
       e + "reality short_id hex: invalid hex 'zz': invalid digit found in string"},
      {url, "-1", std::nullopt,
       e + "reality short_id hex: invalid hex '-1': invalid digit found in string"},
      {url, "\xc3\xa9", std::nullopt,
       e + "reality short_id hex: invalid hex '\\xc3\\xa9': invalid digit found in string"},
      {url, "010203040506070809", std::nullopt, e + "reality short_id must be at most 8 bytes"},
      {url, "", "1.8", e + "reality client_version: expected x.y.z, got '1.8'"},
      {url, "", "1.2.3.4", e + "reality client_version: expected x.y.z, got '1.2.3.4'"},
      {url, "", "1.8.256", e + "reality client_version: invalid version component '256'"},
      {url, "", "1..3", e + "reality client_version: invalid version component ''"},
      {url, "", "1.8.x", e + "reality client_version: invalid version component 'x'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " / " + c.short_id + " / " + c.version.value_or("(none)"));
    auto conf = RealityConf::create(c.key, c.short_id, c.version);
    if (!c.error.empty()) {
      ASSERT_FALSE(conf);
      // The whole text is compared, so the prefix, the quoting and the choice of the first fault
      // are all fixed by these cases.
      EXPECT_EQ(conf.error().message(), c.error);
      EXPECT_EQ(conf.error().kind(), ErrorKind::other);
      continue;
    }
    ASSERT_TRUE(conf) << conf.error();
    // The accepted cases spell only two different keys, so the text of the case tells which bytes
    // to expect.
    EXPECT_EQ(conf->public_key, c.key == plain_unpadded ? plain_key : key);
    EXPECT_EQ(conf->short_id, c.short_id_bytes);
    EXPECT_EQ(conf->version, c.version_bytes);
  }
}

// A server's view of a session id: derive the auth key from its private key
// and the client's share, then open the proof.
struct Opened {
  std::array<std::uint8_t, 32> auth_key;
  // Stays empty when the proof does not open, whether through a wrong key, a wrong nonce or a
  // changed hello.
  std::optional<Bytes> plain;
};
Opened open_as_server(const std::array<std::uint8_t, 32>& server_priv,
                      const std::array<std::uint8_t, 32>& client_pub, ByteView hello,
                      const std::array<std::uint8_t, 32>& session_id) {
  Opened o{};
  auto shared = tls13::x25519(server_priv, client_pub);
  // The server's private key with the client's public key gives the same secret as the client's
  // private key with the server's public one. The key is derived here with the general HKDF
  // function, which checks the generator's two separate HMAC steps against it.
  EXPECT_TRUE(crypto::hkdf_sha256(shared, hello.subspan(6, 20), crypto::as_bytes("REALITY"),
                                  o.auth_key));
  auto aead = crypto::Aead::create(crypto::AeadKind::aes_256_gcm, o.auth_key);
  Bytes buf(session_id.begin(), session_id.end());
  if (aead && aead->open(buf, hello.subspan<26, 12>(), hello)) {
    // Cuts off the 16 tag bytes, leaving the version, time and short id that were sealed.
    buf.resize(16);
    o.plain = buf;
  }
  return o;
}

// Not a real ClientHello: the generator reads only fixed positions and otherwise treats the hello
// as opaque bytes, so a pattern is enough. `n` must be at least 71, because the zeroed range below
// ends there.
Bytes sample_hello(std::size_t n) {
  Bytes h(n);
  for (std::size_t i = 0; i < n; ++i) h[i] = static_cast<std::uint8_t>(i * 31 + 5);
  // Four bytes of handshake header, two of version, 32 of random and one length byte come first,
  // which puts the session id at 39.
  std::fill(h.begin() + 39, h.begin() + 71, 0);  // the zeroed session id
  return h;
}

TEST(SessionIdGenerator, SealsAProofTheServerCanOpen) {
  auto server_priv = fixed_key(1);
  // The short id has two bytes here, so the expected proof below also shows the six zero bytes
  // that fill it up to eight.
  auto conf = *RealityConf::create(url_safe_no_pad(public_of(server_priv)), "a1b2", "1.8.24");
  auto client_priv = fixed_key(77);
  Bytes hello = sample_hello(200);

  auto generate = [&](ByteView ch, std::int64_t now, SharedKeySlot slot) {
    // A new key exchange from the same private key for each call, so results can differ only
    // through the hello and the time. The second argument enables the raw agreement the generator
    // needs; the fallback test passes false.
    tls13::X25519KeyExchange kx(client_priv, true);
    auto gen = build_session_id_generator(conf, slot, [now] { return now; });
    return gen(ch, &kx);
  };
  auto slot = std::make_shared<KeySlot>();
  // The time is wider than 32 bits on purpose: its leading 1 must be missing from the sealed
  // field.
  auto sid = generate(hello, 0x1'2345'6789, slot);
  EXPECT_EQ(sid, generate(hello, 0x1'2345'6789, std::make_shared<KeySlot>()))
      << "same hello, key and time must give the same session id";

  Opened o = open_as_server(server_priv, public_of(client_priv), hello, sid);
  ASSERT_TRUE(o.plain) << "the server could not open the proof";
  // version, a zero byte, the low 32 bits of the time, the short id.
  const Bytes expected = {1, 8, 24, 0, 0x23, 0x45, 0x67, 0x89, 0xa1, 0xb2, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(*o.plain, expected);
  // The key in the slot must equal the one the server derived, since the certificate check will
  // compute the server's HMAC with it.
  ASSERT_TRUE(slot->auth_key);
  EXPECT_EQ(*slot->auth_key, o.auth_key);

  // The proof covers every byte of the hello: a change anywhere but the
  // session id changes the tag.
  for (std::size_t at : {std::size_t{0}, std::size_t{10}, std::size_t{30}, std::size_t{100},
                         std::size_t{199}}) {
    // The offsets hit different inputs. Byte 10 is in the HKDF salt (6 to 25) and changes the key,
    // and byte 30 is in the nonce (26 to 37). Bytes 0, 100 and 199 leave both alone and reach the
    // tag only as additional data.
    Bytes changed = hello;
    changed[at] ^= 1;
    auto other = generate(changed, 0x1'2345'6789, std::make_shared<KeySlot>());
    // Only the tag, from byte 16 on, is compared. The encrypted half can stay the same when
    // nothing but the additional data changed.
    EXPECT_FALSE(std::equal(sid.begin() + 16, sid.end(), other.begin() + 16)) << at;
  }

  // A clock before 1970 gives a zero time field.
  auto early = generate(hello, -5, std::make_shared<KeySlot>());
  Opened oe = open_as_server(server_priv, public_of(client_priv), hello, early);
  ASSERT_TRUE(oe.plain);
  // Bytes 4 to 7 hold the time. Without the clamp, -5 would appear there as ff ff ff fb.
  EXPECT_EQ(Bytes(oe.plain->begin() + 4, oe.plain->begin() + 8), Bytes(4, 0));
}

TEST(SessionIdGenerator, FallsBackToRandomWithoutRawAgreement) {
  auto conf = *RealityConf::create(url_safe_no_pad(public_of(fixed_key(1))), "", std::nullopt);
  Bytes hello = sample_hello(200);
  // The same private key in both exchanges, so the raw agreement is the only difference between
  // them.
  tls13::X25519KeyExchange plain_kx(fixed_key(3), false);
  tls13::X25519KeyExchange raw_kx(fixed_key(3), true);
  struct Case {
    const char* name;
    tls13::KeyExchange* kx;
    std::size_t hello_size;
  };
  // 37 bytes is the longest hello the generator still turns down, one short of a complete random.
  // That case has a usable key exchange, so its length alone must cause the fallback.
  for (const Case& c : {Case{"no raw agreement", &plain_kx, 200}, Case{"no key share", nullptr, 200},
                        Case{"hello of 37 bytes", &raw_kx, 37}}) {
    SCOPED_TRACE(c.name);
    auto slot = std::make_shared<KeySlot>();
    auto gen = build_session_id_generator(conf, slot);
    auto a = gen(ByteView(hello).first(c.hello_size), c.kx);
    // A second generator over the same input: a sealed proof could repeat here within one second,
    // while two random draws of 32 bytes practically cannot.
    auto b = build_session_id_generator(conf, slot)(ByteView(hello).first(c.hello_size), c.kx);
    // Both generators share this slot, and neither may fill it, or the certificate check would
    // work with a key that no sent proof stands for.
    EXPECT_FALSE(slot->auth_key.has_value());
    EXPECT_NE(a, b) << "expected random bytes";
  }
}

// Certificates for the check: an Ed25519 key whose certificate's signature
// field is set to given bytes, or an ordinary EC certificate.
tls13::CertificateChain make_chain(bool ed25519, const std::array<std::uint8_t, 32>* hmac_key) {
  // The key is new on each call, so the HMAC over it has to be computed here and cannot be a
  // constant.
  EVP_PKEY* key = ed25519 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")
                          : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(cert, 2);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  // Ed25519 hashes internally and takes no separate digest, while the P-256 key needs one. Signing
  // also comes first for the proof certificate, because it sets up the signature field that is
  // overwritten below.
  X509_sign(cert, key, ed25519 ? nullptr : EVP_sha256());
  if (ed25519 && hmac_key != nullptr) {
    std::uint8_t raw[32];
    std::size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(key, raw, &len);
    std::uint8_t mac[64];
    unsigned mac_len = 0;
    HMAC(EVP_sha512(), hmac_key->data(), 32, raw, 32, mac, &mac_len);
    const ASN1_BIT_STRING* sig = nullptr;
    X509_get0_signature(&sig, nullptr, cert);
    // X509_get0_signature returns a pointer into the certificate itself, so writing through it
    // replaces the signature in place. The certificate then no longer verifies as self-signed,
    // which the policy does not look at.
    ASN1_BIT_STRING_set(const_cast<ASN1_BIT_STRING*>(sig), mac, 64);
  }
  // X509_set_pubkey took its own reference, so the certificate's key stays valid after this one is
  // released.
  EVP_PKEY_free(key);
  tls13::CertificateChain chain;
  chain.certs.emplace_back(cert);
  return chain;
}

TEST(RealityCertificatePolicy, AcceptsOnlyTheProofCertificate) {
  auto auth = fixed_key(9);
  auto wrong = fixed_key(10);
  auto filled = std::make_shared<KeySlot>();
  filled->auth_key = auth;
  struct Case {
    const char* name;
    tls13::CertificateChain chain;
    SharedKeySlot slot;
    bool accepted;
  };
  std::vector<Case> cases;
  cases.push_back({"proof", make_chain(true, &auth), filled, true});
  cases.push_back({"HMAC under another key", make_chain(true, &wrong), filled, false});
  // This signature is genuine and also 64 bytes long, so it passes the key type and length checks
  // and is refused only by the comparison with the HMAC.
  cases.push_back({"ordinary Ed25519 signature", make_chain(true, nullptr), filled, false});
  cases.push_back({"EC certificate", make_chain(false, nullptr), filled, false});
  // The certificate is the one accepted in the first case; only the missing auth key makes it
  // fail. That is the state after a generator fell back to random bytes.
  cases.push_back({"empty key slot", make_chain(true, &auth), std::make_shared<KeySlot>(), false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = certificate_policy(c.slot)(c.chain, "example.com");
    EXPECT_EQ(r.has_value(), c.accepted) << (r ? "" : r.error().message());
  }
}

TEST(RealityLayer, ServerNamesAndSettingsFaultsFailBeforeSending) {
  // "a-b.c_d.example." covers an inner hyphen, an underscore and one trailing dot. The two
  // addresses pass as literals before any DNS rule applies.
  for (const char* ok : {"example.com", "a-b.c_d.example.", "127.0.0.1", "::1", "x"}) {
    EXPECT_TRUE(valid_server_name(ok)) << ok;
  }
  // "1.2.3" is no complete IPv4 address and its last label is all digits. "ä.com" fails because
  // its first letter is encoded in bytes outside the allowed set.
  for (const char* bad : {"", "-a.com", "a..b", "bad name", "1.2.3", "a.com/x", "ä.com"}) {
    EXPECT_FALSE(valid_server_name(bad)) << bad;
  }
  struct Case {
    RealitySettings settings;
    std::string error;
  };
  const std::string key = url_safe_no_pad(public_of(fixed_key(1)));
  // "short" has only valid symbols, but five of them, so one is left over after a group of four.
  // The second case needs a good key, because the name is checked only after the settings have
  // been parsed.
  const std::vector<Case> cases = {
      {{"example.com", "short", "", std::nullopt, {}, false},
       "parse outbound setting err:reality public_key base64: "
       "Encoded text cannot have a 6-bit remainder."},
      {{"bad name", key, "", std::nullopt, {}, false}, "not support protocal:invalid SNI"},
  };
  for (const Case& c : cases) {
    asio::io_context ioc;
    // The far end of the pipe stands in for the network, so anything the layer wrote to its leaf
    // would be readable there.
    auto [client, server] = make_pipe_pair(ioc.get_executor());
    run_coro(ioc, [&]() -> asio::awaitable<void> {
      RealityLayer layer(c.settings);
      auto r = co_await layer.wrap_stream(std::move(client));
      CO_ASSERT_TRUE(!r);
      EXPECT_EQ(r.error().message(), c.error);
      // Nothing was sent and the leaf was closed.
      std::uint8_t b[16];
      auto [ec, n] = co_await server.async_read_some(asio::buffer(b),
                                                     asio::as_tuple(asio::use_awaitable));
      EXPECT_EQ(ec, asio::error::eof);
      EXPECT_EQ(n, 0u);
    });
  }
}

// Installs, while it lives, process-wide trust settings whose client identity
// is made from PEM texts (or is missing, with empty texts).
class ScopedClientIdentity {
 public:
  ScopedClientIdentity(const std::string& cert_pem, const std::string& key_pem) {
    auto t = std::make_shared<tls::TrustSettings>();
    t->roots = tls::RootStore::builtin();
    const std::uint8_t scramble = 0x3c;
    // The same scramble byte goes into both encodings and into the call that reads them back; they
    // have to agree for the PEM texts to be recovered.
    t->client_cert = cert::client_auth_from_stored(cert::encrypt_cert(cert_pem, scramble),
                                                   cert::encrypt_cert(key_pem, scramble),
                                                   scramble);
    // The settings in force until now are kept for the destructor to put back.
    previous_ = tls::replace_trust(std::move(t));
  }
  // Scopes that overlap must end in reverse order, as nested blocks do; otherwise an older set
  // would be restored over a newer one.
  ~ScopedClientIdentity() { tls::replace_trust(std::move(previous_)); }
  // A copy would restore the previous settings a second time, possibly over ones installed since.
  ScopedClientIdentity(const ScopedClientIdentity&) = delete;
  ScopedClientIdentity& operator=(const ScopedClientIdentity&) = delete;

 private:
  std::shared_ptr<const tls::TrustSettings> previous_;
};

// A file that cannot be opened gives an empty string and no error, so callers must know that the
// file exists.
std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A CA and a client certificate it issued, made in a temporary folder.
struct ClientPki {
  // Owned by this object, so the key and certificate files are there to be read as long as it
  // lives.
  zorvik::testing::TempDir dir;
  bool ok = false;
  ClientPki() {
    std::string d = dir.path().string();
    // The order matters: the CA comes first, then the client's key and request, then the
    // certificate signed from both. A failed command stops the chain and leaves `ok` false.
    // Copying the extensions carries clientAuth from the request into the certificate.
    ok = zorvik::testing::run_command(
             "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
             "-subj /CN=zorvik-client-ca -keyout " + d + "/ca.key -out " + d + "/ca.pem") &&
         zorvik::testing::run_command(
             "openssl req -newkey ed25519 -nodes -subj /CN=zorvik-reality-client "
             "-addext extendedKeyUsage=clientAuth -keyout " + d + "/client.key -out " + d +
             "/client.csr") &&
         zorvik::testing::run_command(
             "openssl x509 -req -in " + d + "/client.csr -CA " + d + "/ca.pem -CAkey " + d +
             "/ca.key -CAcreateserial -days 2 -copy_extensions copy -out " + d + "/client.pem");
  }
};

TEST(RealityLayer, ClientCertificateWithoutIdentityFailsBeforeSending) {
  // Installed before the layer runs, because wrap_stream reads the process-wide settings at the
  // time of the connection and not when the layer is constructed.
  ScopedClientIdentity none("", "");
  const std::string key = url_safe_no_pad(public_of(fixed_key(1)));
  asio::io_context ioc;
  auto [client, server] = make_pipe_pair(ioc.get_executor());
  run_coro(ioc, [&]() -> asio::awaitable<void> {
    // Key and server name are both valid, so the missing identity is the only fault left to
    // report.
    RealityLayer layer({"example.com", key, "", std::nullopt, {}, true});
    auto r = co_await layer.wrap_stream(std::move(client));
    CO_ASSERT_TRUE(!r);
    EXPECT_EQ(r.error().message(),
              "tls inner err:client cert setup failed: no client certificate is configured");
    std::uint8_t b[16];
    auto [ec, n] = co_await server.async_read_some(asio::buffer(b),
                                                   asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(n, 0u);
  });
}

#ifdef REALITY_PEER_PATH

// Runs the Go server with `args`; returns its port, or 0.
int start_peer(std::unique_ptr<zorvik::testing::PeerProcess>& peer,
               std::vector<std::string> args) {
  // The program's path goes in front of its arguments, in the place of argv[0].
  args.insert(args.begin(), REALITY_PEER_PATH);
  peer = std::make_unique<zorvik::testing::PeerProcess>(args);
  if (!peer->wait_for("LISTEN ")) return 0;
  // The 7 skips "LISTEN " itself, and atoi stops at the first character after the digits: "LISTEN
  // 4711" gives 4711.
  return std::atoi(peer->output().c_str() + peer->output().find("LISTEN ") + 7);
}

asio::awaitable<Result<AnyStream>> dial(int port) {
  asio::ip::tcp::socket s(co_await asio::this_coro::executor);
  // as_tuple returns the error as a value instead of throwing, so a refused connection reaches the
  // caller as a failed Result.
  auto [ec] = co_await s.async_connect(
      {asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)},
      asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error::from_code(ec);
  co_return AnyStream(std::move(s));
}

// One run against the server: how it answers, which short id it knows, and what both sides should
// conclude. The two verdicts are separate, since a server may accept the proof and still be
// refused by the client.
struct PeerCase {
  const char* name;
  std::string mode;
  std::string peer_short_id;  // the id the server accepts
  bool connects;
  const char* peer_auth;      // what the server reports about the proof
};

TEST(RealityPeer, HandshakesOnlyWithTheKeyHolder) {
  auto server_priv = fixed_key(42);
  std::string priv_hex = crypto::hex_encode(ByteView(server_priv));
  // In the three middle cases the server reports a good proof, so the client must refuse on the
  // certificate alone. In the last one the server does not know the short id, and the certificate
  // it then presents must be refused too.
  const std::vector<PeerCase> cases = {
      {"proof certificate", "ok", "a1b2c3", true, "AUTH ok"},
      {"ordinary TLS server under the same name", "plain", "a1b2c3", false, "AUTH ok"},
      {"HMAC under a wrong key", "badhmac", "a1b2c3", false, "AUTH ok"},
      {"RSA certificate", "rsa", "a1b2c3", false, "AUTH ok"},
      {"short id unknown to the server", "ok", "ffff", false, "AUTH fail: unknown short id"},
  };
  for (const PeerCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<zorvik::testing::PeerProcess> peer;
    int port = start_peer(peer, {"-private-key", priv_hex, "-short-id", c.peer_short_id,
                                 "-version", "1.8.24", "-mode", c.mode, "-name", "localhost"});
    ASSERT_NE(port, 0) << (peer ? peer->output() : "");
    asio::io_context ioc;
    run_coro(ioc, [&]() -> asio::awaitable<void> {
      auto leaf = co_await dial(port);
      CO_ASSERT_TRUE(leaf) << leaf.error();
      // The key is given in padded standard base64, which the url-safe attempt refuses for its
      // "=", so these handshakes go through the second decoding attempt.
      RealityLayer layer({"localhost", crypto::base64_encode(ByteView(public_of(server_priv))),
                          "a1b2c3", "1.8.24", {"h2", "http/1.1"}, false});
      auto stream = co_await layer.wrap_stream(std::move(*leaf), 10s);
      if (!c.connects) {
        CO_ASSERT_TRUE(!stream);
        EXPECT_EQ(stream.error().kind(), ErrorKind::other);
        EXPECT_EQ(stream.error().message().rfind(
                      "tls inner err:Reality TLS handshake failed: ", 0),
                  0u)
            << stream.error();
        // Refused by the certificate check, not by anything before it.
        EXPECT_NE(stream.error().message().find("reality certificate refused"), std::string::npos)
            << stream.error();
        // Leaves only the coroutine; the server's own report is still checked after run_coro
        // returns.
        co_return;
      }
      CO_ASSERT_TRUE(stream) << stream.error() << "\n" << peer->output();
      const tls13::TlsStream* tls = tls13::tls_stream_of(*stream);
      CO_ASSERT_TRUE(tls != nullptr);
      // The client offered "h2" first and "http/1.1" second, so this also shows that the
      // configured list reached the handshake.
      EXPECT_EQ(tls->connection().alpn_protocol(), "h2");
      EXPECT_EQ(tls->connection().cipher_suite(), tls13::TLS_AES_128_GCM_SHA256);

      // 64 MiB each way at once through the echo.
      const std::size_t size = 64u << 20;
      Bytes sent(size);
      for (std::size_t i = 0; i < size; ++i) {
        // Takes bits 13 to 20 of the product, a pattern that repeats only after 2 MiB. A lost,
        // repeated or shifted TLS record, at most 16 KiB of data, therefore shows up in the
        // comparison.
        sent[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
      }
      Bytes got(size);
      auto writer = [&]() -> asio::awaitable<error_code> {
        auto [ec, n] = co_await asio::async_write(*stream, asio::buffer(sent),
                                                  asio::as_tuple(asio::use_awaitable));
        co_return ec;
      };
      auto reader = [&]() -> asio::awaitable<error_code> {
        auto [ec, n] = co_await asio::async_read(*stream, asio::buffer(got),
                                                 asio::as_tuple(asio::use_awaitable));
        co_return ec;
      };
      using namespace asio::experimental::awaitable_operators;
      // Both directions have to run together: the server echoes while it reads, so sending all 64
      // MiB before reading could fill the buffers on both sides and stall. Errors come back as
      // values, so a failure in one does not throw and cancel the other.
      auto [wec, rec] = co_await (writer() && reader());
      EXPECT_FALSE(wec) << wec.message();
      EXPECT_FALSE(rec) << rec.message();
      EXPECT_TRUE(sent == got) << "echoed bytes differ";

      // close_notify: the server closes in turn and the read sees the end.
      auto [sec] = co_await stream->async_shutdown(asio::as_tuple(asio::use_awaitable));
      EXPECT_FALSE(sec) << sec.message();
      std::uint8_t b[16];
      auto [eec, en] = co_await stream->async_read_some(asio::buffer(b),
                                                       asio::as_tuple(asio::use_awaitable));
      EXPECT_EQ(eec, asio::error::eof);
    }, std::chrono::seconds(120));
    // Checked for refused connections as well, which tells a certificate the client turned down
    // from a proof the server could not open.
    EXPECT_TRUE(peer->wait_for(c.peer_auth)) << peer->output();
  }
}

// A server that demands a client certificate from its CA: the configured
// identity is presented only with use_client_cert, and then accepted.
TEST(RealityPeer, PresentsTheClientCertificateWhenAskedTo) {
  ClientPki pki;
  ASSERT_TRUE(pki.ok);
  // Declared outside the loop, so the identity is installed for both runs and the flag alone
  // decides whether it is presented.
  ScopedClientIdentity identity(file_text(pki.dir.file("client.pem")),
                                file_text(pki.dir.file("client.key")));
  auto server_priv = fixed_key(42);
  std::string priv_hex = crypto::hex_encode(ByteView(server_priv));
  for (bool use_client_cert : {true, false}) {
    SCOPED_TRACE(use_client_cert);
    std::unique_ptr<zorvik::testing::PeerProcess> peer;
    int port = start_peer(peer, {"-private-key", priv_hex, "-short-id", "a1b2c3", "-version",
                                 "1.8.24", "-name", "localhost", "-client-ca",
                                 pki.dir.file("ca.pem")});
    ASSERT_NE(port, 0) << (peer ? peer->output() : "");
    asio::io_context ioc;
    run_coro(ioc, [&]() -> asio::awaitable<void> {
      auto leaf = co_await dial(port);
      CO_ASSERT_TRUE(leaf) << leaf.error();
      RealityLayer layer({"localhost", crypto::base64_encode(ByteView(public_of(server_priv))),
                          "a1b2c3", "1.8.24", {}, use_client_cert});
      // Succeeds in both runs. In TLS 1.3 the client is finished once it has sent its last flight,
      // before the server has looked at the certificate in it.
      auto stream = co_await layer.wrap_stream(std::move(*leaf), 10s);
      // Our side completes before the server has judged our flight.
      CO_ASSERT_TRUE(stream) << stream.error() << "\n" << peer->output();
      const std::string ping = "ping through an authenticated line";
      auto [wec, wn] = co_await asio::async_write(*stream, asio::buffer(ping),
                                                  asio::as_tuple(asio::use_awaitable));
      // Sized in advance, because async_read completes only when the whole buffer is full or an
      // error ends it.
      std::string got(ping.size(), '\0');
      auto [rec, rn] = co_await asio::async_read(*stream, asio::buffer(got),
                                                 asio::as_tuple(asio::use_awaitable));
      if (use_client_cert) {
        EXPECT_FALSE(wec) << wec.message();
        EXPECT_FALSE(rec) << rec.message();
        EXPECT_EQ(got, ping);
      } else {
        // The refusal arrives here, on the first read after the handshake. The write before it may
        // still have succeeded, so its result is not checked in this run.
        EXPECT_TRUE(rec) << "the server echoed without a client certificate";
      }
    }, std::chrono::seconds(60));
    if (use_client_cert) {
      // The name is the subject ClientPki put into the certificate, so the server saw that
      // certificate and not merely some other one.
      EXPECT_TRUE(peer->wait_for("CLIENT zorvik-reality-client")) << peer->output();
    } else {
      EXPECT_TRUE(peer->wait_for("HANDSHAKE fail")) << peer->output();
    }
  }
}

#endif  // REALITY_PEER_PATH

}  // namespace
}  // namespace zorvik::reality
