// The TLS 1.3 client's record and handshake parsers on a hostile server's bytes, with the
// client state of a recorded handshake. The first input byte picks the mode: raw (the input is
// everything the server sends, fed in pieces) or sealed (the recorded ServerHello, then the
// input as the server's encrypted handshake messages sealed under its recorded handshake key,
// so that mutations reach the handshake parser behind the record protection).
#include "relay/tls13/connection.hpp"
#include "relay/tls13/record.hpp"
#include "relay/tls13/test_support.hpp"
#include "tests/fuzz/fuzz_support.hpp"

#include <algorithm>

using namespace zorvik;
using namespace zorvik::tls13;

namespace {

Bytes seal_flight(fuzz::Input plaintext, std::size_t record_size) {
  auto suite = *find_cipher_suite(TLS_AES_128_GCM_SHA256);
  auto prot = *RecordProtection::create(
      suite, TrafficKeys{tls13::testing::unhex(trace::kServerHandshakeKey),
                         tls13::testing::unhex(trace::kServerHandshakeIv)});
  Bytes out;
  std::size_t at = 0;
  do {
    const std::size_t n = std::min(record_size, plaintext.size() - at);
    (void)prot.seal(out, ContentType::handshake, ByteView(plaintext.data() + at, n));
    at += n;
  } while (at < plaintext.size());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto taken = fuzz::take_selector(std::span(data, size));
  const std::uint8_t selector = taken.first;
  fuzz::Input input = taken.second;
  tls13::testing::ScriptedRandom random;
  auto config = tls13::testing::trace_config(random);
  auto conn = ClientConnection::start(config, "server");
  fuzz::require(conn.has_value());
  Bytes wire;
  if (selector & 1) {
    wire = tls13::testing::unhex(trace::kServerHelloRecord);
    const std::size_t record_size = (selector & 2) ? 16384 : 1 + selector % 97;
    Bytes flight = seal_flight(input, record_size);
    wire.insert(wire.end(), flight.begin(), flight.end());
  } else {
    wire.assign(input.begin(), input.end());
  }
  // Pieces of a size the selector picks, as the transport would hand them over.
  const std::size_t piece = 1 + (selector >> 2) * 61;
  bool ok = true;
  for (std::size_t at = 0; ok && at < wire.size(); at += piece) {
    const std::size_t n = std::min(piece, wire.size() - at);
    ok = conn->receive(ByteView(wire.data() + at, n)).has_value();
  }
  (void)conn->take_output();
  if (!ok) fuzz::require(conn->error().has_value());
  if (conn->handshake_complete()) fuzz::require(!conn->error().has_value());
  return 0;
}
