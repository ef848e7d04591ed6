/*
 * Drives ClientConnection through a recorded TLS 1.3 connection and compares its bytes and secrets
 * with the recording, then feeds it altered server input. Scripted randomness makes the client's
 * output repeatable, so whole records can be compared as hex. Where a test needs server bytes that
 * the recording lacks, it seals them itself with the trace's keys, and the seal calls must then
 * follow the record sequence of the connection under test. The remaining tests use a default
 * configuration and check what start() refuses and how the first ClientHello is laid out.
 */
#include "relay/tls13/connection.hpp"

#include <gtest/gtest.h>

#include <array>

#include "relay/tls13/test_support.hpp"

namespace zorvik::tls13 {
namespace {

using testing::hex;
using testing::ScriptedRandom;
using testing::trace_config;
using testing::unhex;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The recorded server flight re-sealed with changed plaintext, as a server
// that holds the trace's keys would send it.
Bytes reseal_flight(const std::string& plaintext_hex) {
  // A fresh RecordProtection starts at sequence 0, which fits because this flight is the first
  // record the server protects with its handshake key. The whole flight becomes one record; a
  // second call would start at sequence 0 again, so its result could not follow the first in the
  // same connection.
  CipherSuite suite = *find_cipher_suite(TLS_AES_128_GCM_SHA256);
  auto prot = RecordProtection::create(
      suite, {unhex(trace::kServerHandshakeKey), unhex(trace::kServerHandshakeIv)});
  Bytes out;
  EXPECT_TRUE(prot->seal(out, ContentType::handshake, unhex(plaintext_hex)));
  return out;
}

// Hex text, not bytes: tests cut and patch it by characters, two per byte, before it is sealed.
// The messages stand in the order a server without a CertificateRequest sends them.
std::string flight_plaintext() {
  return std::string(trace::kEncryptedExtensions) + trace::kCertificate +
         trace::kCertificateVerify + trace::kServerFinished;
}

// A started client whose ClientHello has already been taken out, so later take_output() calls
// return only what the client sends in response. Members are built in declaration order and
// destroyed in reverse, so random exists before conn and outlives it.
struct TraceClient {
  ScriptedRandom random;
  std::optional<ClientConnection> conn;
  Bytes first_output;

  TraceClient() {
    auto c = ClientConnection::start(trace_config(random), "server");
    EXPECT_TRUE(c) << c.error();
    conn.emplace(std::move(*c));
    first_output = conn->take_output();
  }
};

TEST(TraceHandshake, ReproducesTheRecordedConnectionByteForByte) {
  TraceClient t;
  // The prefix is the record header: type 0x16 (handshake), version 0x0301, length 0xc4, which is
  // 196 bytes of ClientHello.
  EXPECT_EQ(hex(t.first_output), "16030100c4" + std::string(trace::kClientHello));

  ASSERT_TRUE(t.conn->receive(unhex(trace::kServerHelloRecord)));
  // The pointer leads into the connection's own schedule and is used again after the next
  // receive(), so conn must not be moved or replaced in between.
  const KeySchedule* ks = t.conn->key_schedule();
  ASSERT_NE(ks, nullptr);
  EXPECT_EQ(hex(ks->handshake_secret()), trace::kHandshakeSecret);
  EXPECT_EQ(hex(ks->server_handshake_secret()), trace::kServerHandshakeSecret);
  EXPECT_FALSE(t.conn->has_output());

  ASSERT_TRUE(t.conn->receive(unhex(trace::kServerFlightRecord)));
  EXPECT_TRUE(t.conn->handshake_complete());
  EXPECT_EQ(hex(ks->master_secret()), trace::kMasterSecret);
  EXPECT_EQ(hex(ks->client_application_secret()), trace::kClientApplicationSecret);
  EXPECT_EQ(t.conn->cipher_suite(), TLS_AES_128_GCM_SHA256);
  EXPECT_EQ(t.conn->peer_certificates().der.size(), 1u);
  // An exact match also proves that nothing else, such as a change_cipher_spec record, was queued
  // before the Finished.
  EXPECT_EQ(hex(t.conn->take_output()), trace::kClientFinishedRecord);

  // The ticket is dropped; data and close_notify follow under the
  // application keys.
  ASSERT_TRUE(t.conn->receive(cat({unhex(trace::kNewSessionTicketRecord),
                                   unhex(trace::kServerDataRecord),
                                   unhex(trace::kServerCloseRecord)})));
  std::array<std::uint8_t, 100> buf{};
  // The buffer holds 100 bytes but only 50 are waiting; read() returns the smaller count instead
  // of failing.
  ASSERT_EQ(t.conn->read(buf), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(buf[i], i);
  EXPECT_TRUE(t.conn->peer_closed());

  Bytes data(50);
  for (int i = 0; i < 50; ++i) data[i] = static_cast<std::uint8_t>(i);
  // The peer's close_notify ends only its own sending direction, so the client can still write
  // here. Its own close() is what makes the write at the end fail.
  ASSERT_TRUE(t.conn->write(data));
  t.conn->close();
  EXPECT_EQ(hex(t.conn->take_output()),
            std::string(trace::kClientDataRecord) + trace::kClientCloseRecord);
  EXPECT_FALSE(t.conn->write(data));
}

TEST(TraceHandshake, AcceptsTheServerBytesInAnySplit) {
  Bytes server = cat({unhex(trace::kServerHelloRecord), unhex(trace::kServerFlightRecord),
                      unhex(trace::kNewSessionTicketRecord), unhex(trace::kServerDataRecord)});
  // A chunk of 1 cuts through record headers as well as bodies, so the reader has to keep partial
  // input between calls. The larger sizes let one call carry the end of one record and the start
  // of the next.
  for (std::size_t chunk : {1u, 7u, 95u, 96u, 500u}) {
    SCOPED_TRACE(chunk);
    TraceClient t;
    for (std::size_t at = 0; at < server.size(); at += chunk) {
      std::size_t n = std::min(chunk, server.size() - at);
      ASSERT_TRUE(t.conn->receive(ByteView(server).subspan(at, n)));
    }
    EXPECT_TRUE(t.conn->handshake_complete());
    EXPECT_EQ(hex(t.conn->take_output()), trace::kClientFinishedRecord);
    EXPECT_EQ(t.conn->readable(), 50u);
  }
}

TEST(TraceHandshake, HandshakeMessagesSplitOverManyRecords) {
  // The same flight cut into 100-byte records, each sealed on its own.
  CipherSuite suite = *find_cipher_suite(TLS_AES_128_GCM_SHA256);
  // One object seals the whole loop, because each record needs the next sequence number; a new one
  // per record would repeat sequence 0.
  auto prot = RecordProtection::create(
      suite, {unhex(trace::kServerHandshakeKey), unhex(trace::kServerHandshakeIv)});
  Bytes plain = unhex(flight_plaintext());
  Bytes flight;
  for (std::size_t at = 0; at < plain.size(); at += 100) {
    std::size_t n = std::min<std::size_t>(100, plain.size() - at);
    ASSERT_TRUE(prot->seal(flight, ContentType::handshake, ByteView(plain).subspan(at, n)));
  }
  TraceClient t;
  ASSERT_TRUE(t.conn->receive(cat({unhex(trace::kServerHelloRecord), flight})));
  EXPECT_TRUE(t.conn->handshake_complete());
  // The transcript hashes handshake messages, not record boundaries, so the client Finished is the
  // same as for the unsplit flight.
  EXPECT_EQ(hex(t.conn->take_output()), trace::kClientFinishedRecord);
}

// Each fault must fail the handshake with the named alert, sent to the peer.
TEST(TraceHandshake, RefusesFaultyServers) {
  Bytes sh = unhex(trace::kServerHelloRecord);
  // Offsets begin after the 5-byte record header. Then come 4 bytes of handshake header, 2 of
  // version and 32 of random, which puts the session id length at 5 + 38. As the recorded id is
  // empty, the two suite bytes follow at 5 + 39 and 5 + 40.
  auto patched_sh = [&](std::size_t offset, std::uint8_t value) {
    Bytes b = sh;
    b[offset] = value;
    return b;
  };
  // Downgrade sentinel in the last 8 bytes of ServerHello.random.
  Bytes downgrade = sh;
  const std::uint8_t sentinel[8] = {0x44, 0x4f, 0x57, 0x4e, 0x47, 0x52, 0x44, 0x01};
  std::copy(std::begin(sentinel), std::end(sentinel), downgrade.begin() + 5 + 6 + 24);
  // A ServerHello that echoes a session id the client never sent: the
  // length byte becomes 1 and one id byte is inserted (lengths patched).
  Bytes echo = sh;
  echo[5 + 38] = 1;
  echo.insert(echo.begin() + 5 + 39, 0xab);
  // Only the low bytes of the record length and the handshake length are raised, which is correct
  // as long as neither is 0xff and would need a carry.
  echo[4] += 1;
  echo[5 + 3] += 1;
  std::string flight = flight_plaintext();
  std::string bad_finished = flight;
  // Changes the last hex digit to one that is certain to differ, leaving length and framing valid
  // so that only the verify data is wrong.
  bad_finished[bad_finished.size() - 1] = bad_finished.back() == '0' ? '1' : '0';
  std::string no_ee = flight.substr(std::string(trace::kEncryptedExtensions).size());
  Bytes tampered = unhex(trace::kServerFlightRecord);
  tampered[100] ^= 0x80;
  // 0x4101 is 16641, one more than the 2^14 + 256 bytes a protected record may hold. The plaintext
  // case in the table uses 0x4001, one above 2^14, and supplies only the header, so it must be
  // refused before a body arrives.
  Bytes oversize = {0x17, 0x03, 0x03, 0x41, 0x01};  // 2^14 + 257
  oversize.resize(5 + 0x4101);
  Bytes plain_app = {0x17, 0x03, 0x03, 0x00, 0x01, 0x00};
  Bytes ccs_late = {0x14, 0x03, 0x03, 0x00, 0x02, 0x01, 0x01};
  // A CertificateRequest after EncryptedExtensions must name the schemes our
  // CertificateVerify may use, in a well-formed list.
  std::string ee = trace::kEncryptedExtensions;
  std::string rest = flight.substr(ee.size());
  // Type 0x0d with a 3-byte body: an empty context and an empty extension list.
  std::string request_without_schemes = ee + "0d00000300" "0000" + rest;
  // The body is 10 bytes: 1 for the empty context, 2 for the extensions length and 7 for one
  // extension of type 0x000d. That extension announces a scheme list of 1 byte, which cannot hold
  // a 2-byte scheme.
  std::string request_odd_schemes = ee + "0d00000a00" "0007" "000d0003000104" + rest;

  struct Case {
    const char* name;
    Bytes input;
    Alert alert;
  } cases[] = {
      {"downgrade sentinel", downgrade, Alert::illegal_parameter},
      {"wrong session id echo", echo, Alert::illegal_parameter},
      {"suite not offered", patched_sh(5 + 40, 0x13) /* 0x1313 */, Alert::illegal_parameter},
      {"TLS 1.2 version", patched_sh(sh.size() - 1, 0x03), Alert::illegal_parameter},
      {"bad Finished", cat({sh, reseal_flight(bad_finished)}), Alert::decrypt_error},
      {"Certificate before EncryptedExtensions", cat({sh, reseal_flight(no_ee)}),
       Alert::unexpected_message},
      {"CertificateRequest without signature_algorithms",
       cat({sh, reseal_flight(request_without_schemes)}), Alert::missing_extension},
      {"CertificateRequest with a malformed scheme list",
       cat({sh, reseal_flight(request_odd_schemes)}), Alert::decode_error},
      {"tampered record", cat({sh, tampered}), Alert::bad_record_mac},
      {"oversize record", cat({sh, oversize}), Alert::record_overflow},
      {"plaintext oversize record", Bytes{0x16, 0x03, 0x03, 0x40, 0x01}, Alert::record_overflow},
      {"application data before ServerHello", plain_app, Alert::unexpected_message},
      {"malformed change_cipher_spec", ccs_late, Alert::unexpected_message},
      {"finished before ServerHello", cat({Bytes{0x16, 0x03, 0x03, 0x00, 0x24},
                                           unhex(trace::kServerFinished)}),
       Alert::unexpected_message},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed connection keeps returning its first error, so each case needs a new client.
    TraceClient t;
    auto r = t.conn->receive(c.input);
    ASSERT_FALSE(r);
    // The alert is checked by its name in the error text; the bytes sent may be encrypted and are
    // checked only for length.
    EXPECT_NE(r.error().message().find(alert_name(static_cast<std::uint8_t>(c.alert))),
              std::string::npos)
        << r.error().message();
    EXPECT_FALSE(t.conn->handshake_complete());
    // The alert goes out: plaintext before the ServerHello was accepted,
    // protected after it. Either way the last record is an alert-sized one.
    Bytes out = t.conn->take_output();
    // Seven bytes are the 5-byte record header plus level and description, the smallest plaintext
    // alert.
    ASSERT_GE(out.size(), 7u);
    // Later input changes nothing.
    EXPECT_FALSE(t.conn->receive(unhex(trace::kServerFlightRecord)));
  }
}

TEST(TraceHandshake, PeerAlertAndCertificatePolicyFailures) {
  {
    TraceClient t;
    // A plaintext alert record with level 2 (fatal) and description 0x28, which is 40.
    auto r = t.conn->receive(Bytes{0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "tls: peer sent alert handshake_failure (40)");
    EXPECT_FALSE(t.conn->has_output());  // nothing is answered to a fatal alert
  }
  {
    ScriptedRandom random;
    auto config = trace_config(random);
    config->certificate_policy = [](const CertificateChain& chain,
                                    std::string_view name) -> Result<void> {
      EXPECT_EQ(name, "server");
      EXPECT_EQ(chain.der.size(), 1u);
      return Error(ErrorKind::invalid_data, "tls: certificate verify failed: not trusted");
    };
    auto c = ClientConnection::start(config, "server");
    ASSERT_TRUE(c);
    (void)c->take_output();
    auto r = c->receive(cat({unhex(trace::kServerHelloRecord), unhex(trace::kServerFlightRecord)}));
    ASSERT_FALSE(r);
    // The policy's own text is kept, and the alert chosen for it is appended in parentheses.
    EXPECT_EQ(r.error().message(), "tls: certificate verify failed: not trusted (bad_certificate)");
  }
}

TEST(TraceHandshake, WritesBeforeTheHandshakeGoOutAfterFinished) {
  TraceClient t;
  Bytes data(50);
  for (int i = 0; i < 50; ++i) data[i] = static_cast<std::uint8_t>(i);
  ASSERT_TRUE(t.conn->write(data));
  EXPECT_FALSE(t.conn->has_output());
  ASSERT_TRUE(t.conn->receive(cat({unhex(trace::kServerHelloRecord),
                                   unhex(trace::kServerFlightRecord)})));
  // The early data must match the recorded data record, so it has to be sealed with the
  // application key at sequence 0, after the Finished.
  EXPECT_EQ(hex(t.conn->take_output()),
            std::string(trace::kClientFinishedRecord) + trace::kClientDataRecord);
}

TEST(ClientConnectionStart, RefusesIncompleteConfiguration) {
  auto config = std::make_shared<ClientConfig>();
  EXPECT_FALSE(ClientConnection::start(config, "example.com"));  // no certificate policy
  config->certificate_policy = testing::accept_any();
  config->extension_order.push_back(0x1234);
  EXPECT_FALSE(ClientConnection::start(config, "example.com"));
  // Restores the valid order so that the empty protocol name is the only fault left.
  config->extension_order = default_extension_order();
  config->alpn = {""};
  EXPECT_FALSE(ClientConnection::start(config, "example.com"));
}

TEST(ClientConnectionStart, DefaultHelloLayout) {
  auto config = std::make_shared<ClientConfig>();
  config->certificate_policy = testing::accept_any();
  config->alpn = {"h2", "http/1.1"};
  auto c = ClientConnection::start(config, "example.com");
  ASSERT_TRUE(c);
  Bytes out = c->take_output();
  // Header, version, random, length byte and 32-byte session id take 4 + 2 + 32 + 1 + 32 = 71
  // bytes, so the fatal check covers the fixed index used below.
  ASSERT_GT(out.size(), 5u + 72u);
  Bytes hello(out.begin() + 5, out.end());
  EXPECT_EQ(hello[38], 32);  // compatibility-mode session id
  // Extension types in order.
  WireReader r(hello);
  // Skips the handshake header, version and random; the next three blocks are session id, cipher
  // suites and compression methods, each with its own length prefix size.
  r.bytes(4 + 2 + 32);
  r.block(1);
  r.block(2);
  r.block(1);
  WireReader er(r.block(2));
  std::vector<std::uint16_t> types;
  while (er.ok() && !er.empty()) {
    types.push_back(er.u16());
    er.block(2);
  }
  ASSERT_TRUE(er.ok() && r.ok() && r.empty());
  // Compares the complete list, so a missing, extra or moved extension fails.
  EXPECT_EQ(types, default_extension_order());
  // An IP literal is not sent as a server name.
  auto ip = ClientConnection::start(config, "127.0.0.1");
  ASSERT_TRUE(ip);
  Bytes ip_hello = ip->take_output();
  EXPECT_LT(ip_hello.size(), out.size());
}

}  // namespace
}  // namespace zorvik::tls13

namespace zorvik::tls13 {
namespace {

TEST(TraceHandshake, AnswersARequestedKeyUpdate) {
  TraceClient t;
  ASSERT_TRUE(t.conn->receive(cat({unhex(trace::kServerHelloRecord),
                                   unhex(trace::kServerFlightRecord),
                                   unhex(trace::kNewSessionTicketRecord)})));
  (void)t.conn->take_output();
  CipherSuite suite = *find_cipher_suite(TLS_AES_128_GCM_SHA256);
  // The server's application key after the ticket (sequence 1), then its next key.
  Bytes s0 = unhex(trace::kServerApplicationSecret);
  auto server_old = RecordProtection::create(suite, traffic_keys(suite, s0));
  Bytes scratch;
  // The ticket already used sequence 0 of this key, so a discarded record moves the sealer on to
  // 1. Without it the client could not open the KeyUpdate.
  ASSERT_TRUE(server_old->seal(scratch, ContentType::handshake, unhex("00")));  // sequence 0
  Bytes update;
  // Type 0x18 is KeyUpdate, with a 1-byte body; the value 1 asks the client to update its key too.
  ASSERT_TRUE(server_old->seal(update, ContentType::handshake, unhex("1800000101")));
  auto server_new = RecordProtection::create(
      suite, traffic_keys(suite, next_traffic_secret(HashAlg::sha256, s0)));
  // Appended to the same buffer, so a single receive() must switch the reading key between two
  // records. The new key starts again at sequence 0.
  ASSERT_TRUE(server_new->seal(update, ContentType::application_data, unhex("6869")));
  ASSERT_TRUE(t.conn->receive(update));
  EXPECT_EQ(t.conn->key_updates_received(), 1u);
  std::array<std::uint8_t, 8> buf{};
  ASSERT_EQ(t.conn->read(buf), 2u);
  ASSERT_TRUE(t.conn->write(unhex("7979")));

  // Our answer goes under the old client key; the data under the next one.
  Bytes c0 = unhex(trace::kClientApplicationSecret);
  // The client Finished went out under the handshake key, so the answer is the first record under
  // this application key and opens at sequence 0.
  auto client_old = RecordProtection::create(suite, traffic_keys(suite, c0));
  auto client_new = RecordProtection::create(
      suite, traffic_keys(suite, next_traffic_secret(HashAlg::sha256, c0)));
  RecordReader reader;
  reader.feed(t.conn->take_output());
  auto answer = reader.next(kMaxCiphertext);
  auto data = reader.next(kMaxCiphertext);
  // next() can fail or report that no whole record is there yet, hence both the result and the
  // value inside it are checked.
  ASSERT_TRUE(answer && *answer && data && *data);
  auto a = client_old->open(**answer);
  ASSERT_TRUE(a);
  // The final 00 means no update is requested in return; echoing 01 would make the two sides
  // answer each other without end.
  EXPECT_EQ(hex(a->second), "1800000100");
  auto d = client_new->open(**data);
  ASSERT_TRUE(d);
  EXPECT_EQ(hex(d->second), "7979");
}

}  // namespace
}  // namespace zorvik::tls13
