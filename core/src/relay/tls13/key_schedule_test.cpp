/*
 * Checks the key schedule and the record layer against one recorded handshake, whose hex constants
 * come from the trace namespace, and against inputs made up in the tests. The first tests follow
 * the secrets from the early secret to traffic keys and the Finished value. The later ones feed
 * recorded keys to RecordProtection and compare sealed or opened records byte for byte. The last
 * two need no recording: they cover round trips, rejected records and how RecordReader splits a
 * byte stream.
 */
#include "relay/tls13/key_schedule.hpp"

#include <gtest/gtest.h>

#include "relay/tls13/record.hpp"
#include "relay/tls13/test_support.hpp"

namespace zorvik::tls13 {
namespace {

using testing::hex;
using testing::unhex;

// Each stage is compared before the next one starts, so the first failing line shows which extract
// or label went wrong.
TEST(KeySchedule, ReproducesTheRecordedSecrets) {
  KeySchedule ks(HashAlg::sha256);
  EXPECT_EQ(hex(ks.early_secret()), trace::kEarlySecret);
  ks.set_shared_secret(unhex(trace::kSharedSecret), unhex(trace::kHelloHash));
  EXPECT_EQ(hex(ks.handshake_secret()), trace::kHandshakeSecret);
  EXPECT_EQ(hex(ks.client_handshake_secret()), trace::kClientHandshakeSecret);
  EXPECT_EQ(hex(ks.server_handshake_secret()), trace::kServerHandshakeSecret);
  ks.set_server_finished(unhex(trace::kServerFinishedHash));
  EXPECT_EQ(hex(ks.master_secret()), trace::kMasterSecret);
  EXPECT_EQ(hex(ks.client_application_secret()), trace::kClientApplicationSecret);
  EXPECT_EQ(hex(ks.server_application_secret()), trace::kServerApplicationSecret);
}

// Runs all four traffic secrets, both directions of both stages, through key and IV expansion. It
// then rebuilds the transcript by hand to check the server's Finished.
TEST(KeySchedule, TrafficKeysAndFinishedOfTheTrace) {
  CipherSuite suite = *find_cipher_suite(TLS_AES_128_GCM_SHA256);
  struct Case {
    const char* secret;
    const char* key;
    const char* iv;
  } cases[] = {
      {trace::kServerHandshakeSecret, trace::kServerHandshakeKey, trace::kServerHandshakeIv},
      {trace::kClientHandshakeSecret, trace::kClientHandshakeKey, trace::kClientHandshakeIv},
      {trace::kServerApplicationSecret, trace::kServerApplicationKey, trace::kServerApplicationIv},
      {trace::kClientApplicationSecret, trace::kClientApplicationKey, trace::kClientApplicationIv},
  };
  for (const Case& c : cases) {
    TrafficKeys k = traffic_keys(suite, unhex(c.secret));
    EXPECT_EQ(hex(k.key), c.key);
    EXPECT_EQ(hex(k.iv), c.iv);
  }
  // The server's verify_data over Hash(ClientHello..CertificateVerify).
  Bytes transcript = unhex(trace::kClientHello);
  for (const char* m : {trace::kServerHelloRecord}) {
    Bytes b = unhex(m);
    // The ServerHello is stored as a whole record, and its 5-byte header (type, version, length)
    // is not part of the transcript. The other messages are stored without one and go in whole.
    transcript.insert(transcript.end(), b.begin() + 5, b.end());
  }
  for (const char* m :
       {trace::kEncryptedExtensions, trace::kCertificate, trace::kCertificateVerify}) {
    Bytes b = unhex(m);
    transcript.insert(transcript.end(), b.begin(), b.end());
  }
  Bytes verify = finished_verify_data(HashAlg::sha256, unhex(trace::kServerHandshakeSecret),
                                      hash(HashAlg::sha256, transcript));
  // Eight hex digits are 4 bytes, the handshake header of type and 24-bit length; what follows is
  // the verify_data itself.
  EXPECT_EQ(hex(verify), std::string(trace::kServerFinished).substr(8));
}

TEST(KeySchedule, Sha384SuiteUsesLongerSecrets) {
  KeySchedule ks(HashAlg::sha384);
  EXPECT_EQ(ks.early_secret().size(), 48u);
  // The shared secret keeps its 32 bytes whatever the hash, while the transcript hashes must be 48
  // bytes for SHA-384. The values are arbitrary, since only sizes are checked.
  ks.set_shared_secret(Bytes(32, 7), Bytes(48, 1));
  ks.set_server_finished(Bytes(48, 2));
  EXPECT_EQ(ks.client_application_secret().size(), 48u);
  CipherSuite suite = *find_cipher_suite(TLS_AES_256_GCM_SHA384);
  TrafficKeys k = traffic_keys(suite, ks.client_application_secret());
  EXPECT_EQ(k.key.size(), 32u);
  EXPECT_EQ(k.iv.size(), 12u);
  // A KeyUpdate step gives a different secret of the same size.
  Bytes next = next_traffic_secret(HashAlg::sha384, ks.client_application_secret());
  EXPECT_EQ(next.size(), 48u);
  EXPECT_NE(next, ks.client_application_secret());
}

TEST(RecordLayer, DecryptsTheRecordedServerFlight) {
  CipherSuite suite = *find_cipher_suite(TLS_AES_128_GCM_SHA256);
  auto prot = RecordProtection::create(
      suite, {unhex(trace::kServerHandshakeKey), unhex(trace::kServerHandshakeIv)});
  ASSERT_TRUE(prot);
  RecordReader reader;
  reader.feed(unhex(trace::kServerFlightRecord));
  auto rec = reader.next(kMaxCiphertext);
  // Two conditions in one: the reader reported no error, and a complete record was there.
  ASSERT_TRUE(rec && *rec);
  auto opened = prot->open(**rec);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->first, ContentType::handshake);
  // One record carries four handshake messages back to back, so the opened content is compared
  // with all of them joined.
  std::string expected = std::string(trace::kEncryptedExtensions) + trace::kCertificate +
                         trace::kCertificateVerify + trace::kServerFinished;
  EXPECT_EQ(hex(opened->second), expected);
}

// Sealing has to be deterministic for this to work: the same key, IV, sequence number and content
// must give the recorded bytes.
TEST(RecordLayer, SealsTheRecordedClientRecords) {
  CipherSuite suite = *find_cipher_suite(TLS_AES_128_GCM_SHA256);
  auto hs = RecordProtection::create(
      suite, {unhex(trace::kClientHandshakeKey), unhex(trace::kClientHandshakeIv)});
  Bytes out;
  ASSERT_TRUE(hs->seal(out, ContentType::handshake, unhex(trace::kClientFinished)));
  EXPECT_EQ(hex(out), trace::kClientFinishedRecord);

  auto ap = RecordProtection::create(
      suite, {unhex(trace::kClientApplicationKey), unhex(trace::kClientApplicationIv)});
  Bytes data(50);
  for (int i = 0; i < 50; ++i) data[i] = static_cast<std::uint8_t>(i);
  // seal appends to its output, so the buffer is emptied once and then collects both records in
  // order.
  out.clear();
  ASSERT_TRUE(ap->seal(out, ContentType::application_data, data));
  // The alert bytes 01 00 are a warning-level close_notify. It must be sealed second, because the
  // sequence number goes into the nonce: data uses 0, the alert uses 1, and the counter ends at 2.
  ASSERT_TRUE(ap->seal(out, ContentType::alert, unhex("0100")));
  EXPECT_EQ(hex(out), std::string(trace::kClientDataRecord) + trace::kClientCloseRecord);
  EXPECT_EQ(ap->sequence(), 2u);
}

// For each suite, one protection object seals and a separate one with the same keys opens, since
// each keeps its own sequence number.
TEST(RecordLayer, RoundTripAndTamperingForEverySuite) {
  for (std::uint16_t id : {TLS_AES_128_GCM_SHA256, TLS_AES_256_GCM_SHA384,
                           TLS_CHACHA20_POLY1305_SHA256}) {
    SCOPED_TRACE(id);
    CipherSuite suite = *find_cipher_suite(id);
    TrafficKeys keys{Bytes(suite.key_len, 0x42), Bytes(12, 0x24)};
    auto tx = RecordProtection::create(suite, keys);
    auto rx = RecordProtection::create(suite, keys);
    Bytes wire;
    // The largest plaintext allowed, so the sealed record must also pass the reader's
    // kMaxCiphertext limit.
    Bytes big(kMaxPlaintext, 0x5a);
    ASSERT_TRUE(tx->seal(wire, ContentType::application_data, big, 3));
    ASSERT_TRUE(tx->seal(wire, ContentType::handshake, unhex("0102")));
    RecordReader reader;
    reader.feed(wire);
    auto first = reader.next(kMaxCiphertext);
    ASSERT_TRUE(first && *first);
    auto opened = rx->open(**first);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->first, ContentType::application_data);
    EXPECT_EQ(opened->second, big);
    // The second record opens only with sequence number 1: replaying the
    // first (its sequence 0) under the advanced receiver fails.
    auto replay = rx->open(**first);
    EXPECT_FALSE(replay);
    // A new receiver starts at sequence 0 again. It opens the first record untouched to reach
    // sequence 1, so the failure below can come only from the flipped bit and not from a wrong
    // nonce.
    auto rx2 = RecordProtection::create(suite, keys);
    RecordReader r2;
    r2.feed(wire);
    auto a = r2.next(kMaxCiphertext);
    auto b = r2.next(kMaxCiphertext);
    ASSERT_TRUE(rx2->open(**a));
    Bytes flipped = (*b)->body;
    flipped[0] ^= 1;
    RawRecord tampered{(*b)->type, (*b)->version, flipped};
    EXPECT_FALSE(rx2->open(tampered));
  }
}

TEST(RecordLayer, ReaderSplitsCoalescedAndJoinsFragmentedRecords) {
  Bytes wire;
  write_record(wire, ContentType::handshake, 0x0303, unhex("aabbcc"));
  write_record(wire, ContentType::alert, 0x0303, unhex("0232"));
  RecordReader reader;
  // One byte at a time: nothing comes out until a record is whole.
  std::vector<RawRecord> got;
  for (std::uint8_t byte : wire) {
    reader.feed(ByteView(&byte, 1));
    // Drains the reader after every byte. A partial record is a success holding no value, which
    // ends the inner loop; an error would fail the test. The records take 8 and 7 bytes with their
    // headers, so they come out after bytes 8 and 15.
    while (true) {
      auto r = reader.next(kMaxPlaintext);
      ASSERT_TRUE(r);
      if (!*r) break;
      got.push_back(std::move(**r));
    }
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(hex(got[0].body), "aabbcc");
  EXPECT_EQ(got[1].type, ContentType::alert);

  // The length limit is checked from the header alone.
  struct Case {
    std::size_t len;
    std::size_t limit;
    bool ok;
  } cases[] = {{kMaxPlaintext, kMaxPlaintext, true},
               {kMaxPlaintext + 1, kMaxPlaintext, false},
               {kMaxCiphertext, kMaxCiphertext, true},
               {kMaxCiphertext + 1, kMaxCiphertext, false}};
  for (const Case& c : cases) {
    RecordReader r;
    // A header with no body: type 23, version 3.3 and the length with its high byte first. The
    // second cast keeps just the low 8 bits.
    Bytes header = {23, 3, 3, static_cast<std::uint8_t>(c.len >> 8),
                    static_cast<std::uint8_t>(c.len)};
    r.feed(header);
    // Tests for the absence of an error, not for a record: within the limit the reader is still
    // waiting for the body, and one byte over it must fail at once.
    EXPECT_EQ(static_cast<bool>(r.next(c.limit)), c.ok) << c.len;
  }
}

}  // namespace
}  // namespace zorvik::tls13
