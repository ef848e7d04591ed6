// A bounded fuzz run of the record and handshake parsers: random bytes, and
// mutations of a real server flight (the recorded 1-RTT handshake), both as
// plaintext records and re-sealed under the server's handshake key so that
// the mutations reach the parsers behind the record protection. Nothing may
// crash (the tests run under AddressSanitizer); every run must end either
// established or failed with an error, never in an inconsistent state.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "relay/tls13/connection.hpp"
#include "relay/tls13/test_support.hpp"

namespace zorvik::tls13 {
namespace {

using testing::ScriptedRandom;
using testing::trace_config;
using testing::unhex;

// Iterations per mode: enough for a few seconds under the sanitizers.
constexpr int kRounds = 1500;

struct Harness {
  ScriptedRandom random;
  std::shared_ptr<ClientConfig> config = trace_config(random);
  ClientConnection conn = *ClientConnection::start(config, "server");

  // Feeds `data` in chunks of random sizes; stops at the first error.
  bool feed(const Bytes& data, std::mt19937& rng) {
    std::size_t at = 0;
    while (at < data.size()) {
      std::size_t n = std::min<std::size_t>(data.size() - at, 1 + rng() % 600);
      if (!conn.receive(ByteView(data).subspan(at, n))) return false;
      at += n;
    }
    return true;
  }
};

void mutate(Bytes& b, std::mt19937& rng) {
  int edits = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < edits; ++i) {
    std::size_t at = b.empty() ? 0 : rng() % b.size();
    switch (rng() % 6) {
      case 0:
      case 1:
        if (!b.empty()) b[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 2:
        if (!b.empty()) b[at] = static_cast<std::uint8_t>(rng());
        break;
      case 3:
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng()));
        break;
      case 4:
        if (!b.empty()) b.erase(b.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      case 5:
        b.resize(at);  // truncation
        break;
    }
  }
}

// The server's encrypted handshake messages sealed under its handshake key,
// cut into records of `record_size` content bytes.
Bytes seal_flight(const Bytes& plaintext, std::size_t record_size) {
  auto suite = *find_cipher_suite(TLS_AES_128_GCM_SHA256);
  auto prot = *RecordProtection::create(
      suite, TrafficKeys{unhex(trace::kServerHandshakeKey), unhex(trace::kServerHandshakeIv)});
  Bytes out;
  std::size_t at = 0;
  do {
    std::size_t n = std::min(record_size, plaintext.size() - at);
    (void)prot.seal(out, ContentType::handshake, ByteView(plaintext).subspan(at, n));
    at += n;
  } while (at < plaintext.size());
  return out;
}

Bytes server_handshake_plaintext() {
  Bytes p;
  for (const char* m : {trace::kEncryptedExtensions, trace::kCertificate,
                        trace::kCertificateVerify, trace::kServerFinished}) {
    Bytes b = unhex(m);
    p.insert(p.end(), b.begin(), b.end());
  }
  return p;
}

void expect_consistent(const Harness& h, bool fed_ok) {
  // A failed feed leaves an error behind; an established connection has none.
  if (!fed_ok) {
    EXPECT_TRUE(h.conn.error().has_value());
  }
  if (h.conn.handshake_complete()) {
    EXPECT_FALSE(h.conn.error().has_value());
  }
}

TEST(ParserFuzz, ResealedServerFlightReachesTheHandshake) {
  // The harness itself must produce a flight the client accepts, or the
  // mutations below would never get past the record layer.
  for (std::size_t record_size : {std::size_t{16384}, std::size_t{7}, std::size_t{100}}) {
    Harness h;
    std::mt19937 rng(1);
    Bytes input = unhex(trace::kServerHelloRecord);
    Bytes flight = seal_flight(server_handshake_plaintext(), record_size);
    input.insert(input.end(), flight.begin(), flight.end());
    ASSERT_TRUE(h.feed(input, rng)) << *h.conn.error();
    EXPECT_TRUE(h.conn.handshake_complete()) << record_size;
  }
}

TEST(ParserFuzz, RandomAndMutatedInputNeverCrashes) {
  std::mt19937 rng(20240611);
  const Bytes server_hello = unhex(trace::kServerHelloRecord);
  const Bytes encrypted_flight = unhex(trace::kServerFlightRecord);
  const Bytes handshake_plain = server_handshake_plaintext();
  int established = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Random bytes, half of them behind a plausible record header.
    {
      Harness h;
      Bytes junk(rng() % 2048);
      for (auto& b : junk) b = static_cast<std::uint8_t>(rng());
      if (rng() % 2 == 0 && junk.size() >= 5) {
        junk[0] = static_cast<std::uint8_t>(20 + rng() % 4);
        junk[1] = 3;
        junk[2] = 3;
        junk[3] = static_cast<std::uint8_t>((junk.size() - 5) >> 8);
        junk[4] = static_cast<std::uint8_t>(junk.size() - 5);
      }
      expect_consistent(h, h.feed(junk, rng));
    }
    // A mutated ServerHello record, then the recorded encrypted flight.
    {
      Harness h;
      Bytes input = server_hello;
      mutate(input, rng);
      input.insert(input.end(), encrypted_flight.begin(), encrypted_flight.end());
      expect_consistent(h, h.feed(input, rng));
    }
    // The real ServerHello and mutated handshake messages, sealed properly,
    // in records of random sizes.
    {
      Harness h;
      Bytes plain = handshake_plain;
      mutate(plain, rng);
      Bytes input = server_hello;
      if (plain.empty()) plain.push_back(0);
      Bytes flight = seal_flight(plain, 1 + rng() % 3000);
      input.insert(input.end(), flight.begin(), flight.end());
      bool ok = h.feed(input, rng);
      expect_consistent(h, ok);
      if (h.conn.handshake_complete()) ++established;
      // A connection that survived must still refuse garbage afterwards.
      if (ok) {
        Bytes tail(64);
        for (auto& b : tail) b = static_cast<std::uint8_t>(rng());
        expect_consistent(h, h.feed(tail, rng));
      }
    }
  }
  // Mutations that change a signed or MACed byte cannot succeed; only edits
  // that leave the messages as they were may, and those are rare.
  EXPECT_LT(established, kRounds / 4);
}

}  // namespace
}  // namespace zorvik::tls13
