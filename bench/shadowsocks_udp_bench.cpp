// Shadowsocks UDP packets in memory: building a 1400-byte datagram, opening one from the
// server, and both in turn, per method. Compare with `openssl speed -evp <aead> -bytes 1400`.
#include "common/crypto/aead.hpp"
#include "common/crypto/aes.hpp"
#include "common/crypto/blake3.hpp"
#include "outbound/shadowsocks/udp_cipher.hpp"
#include "outbound/shadowsocks/udp_packet.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

using namespace zorvik;
using namespace zorvik::shadowsocks;

constexpr std::size_t kPayload = 1400;

// Benchmarks pick a method by its index here, so order matters: entries 2 to 4 must stay the
// blake3 ones, because BM_JunkFlood registers only that range.
const ShadowsocksMethod kMethods[] = {
    ShadowsocksMethod::aes_128_gcm,        ShadowsocksMethod::aes_256_gcm,
    ShadowsocksMethod::blake3_aes_128_gcm, ShadowsocksMethod::blake3_aes_256_gcm,
    ShadowsocksMethod::blake3_chacha20_poly1305,
};

// A fixed key, so codec_for and server_packet arrive at the same bytes on their own and the
// packets authenticate. The largest byte of a 32-byte key is 31 * 7 + 1 = 218, so nothing wraps.
Bytes key_for(ShadowsocksMethod m) {
  Bytes k(key_len(m));
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return k;
}

UdpPacketCodec codec_for(ShadowsocksMethod m) {
  return UdpPacketCodec::create(m, key_for(m), std::make_shared<const std::vector<Bytes>>())
      .value();
}

// Appends v in network byte order, highest byte first: 0x1234 becomes 00 00 00 00 00 00 12 34.
void put_u64(Bytes& b, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A packet as the server sends it, for the decode side.
Bytes server_packet(ShadowsocksMethod m, const Bytes& payload, std::uint64_t client_session) {
  const Bytes key = key_for(m);
  const Address source(SocketAddr::v4({127, 0, 0, 1}, 53));
  if (is_aead(m)) {
    // Both directions share the packet form.
    auto c = codec_for(m);
    Bytes out;
    (void)c.encrypt_send_buffer(source, {}, payload, out);
    return out;
  }
  // The Shadowsocks 2022 body carries the sender's clock in Unix seconds. It is read once per
  // packet, and the decode loops reopen that one packet.
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
  // Server session id, then packet id: 16 bytes in all, exactly the one AES block that
  // encrypt_block needs below.
  Bytes header;
  put_u64(header, 0x0102030405060708);
  put_u64(header, 1);
  Bytes body{1};
  put_u64(body, now);
  put_u64(body, client_session);
  // A 16-bit padding length of zero, so the address follows directly.
  body.push_back(0);
  body.push_back(0);
  Bytes addr;
  (void)write_address(source, addr);
  body.insert(body.end(), addr.begin(), addr.end());
  body.insert(body.end(), payload.begin(), payload.end());
  // The XChaCha20 form has no subkey and no separate header block: header and body are sealed
  // together under the key itself, with the 24-byte nonce in clear in front.
  if (m == ShadowsocksMethod::blake3_chacha20_poly1305) {
    Bytes out(24, 0x5a);
    Bytes plain = header;
    plain.insert(plain.end(), body.begin(), body.end());
    // Room for the tag; seal is then given the length without these 16 bytes.
    plain.resize(plain.size() + 16);
    auto x = XChaCha20Poly1305::create(key).value();
    (void)x.seal(plain, plain.size() - 16, XChaCha20Poly1305::Nonce(out.data(), 24));
    out.insert(out.end(), plain.begin(), plain.end());
    return out;
  }
  // The AES forms seal the body with a subkey bound to the session: the key followed by the first
  // 8 header bytes, the session id, goes through BLAKE3. The subkey is as long as the key.
  Bytes material = key;
  material.insert(material.end(), header.begin(), header.begin() + 8);
  Bytes sub(key.size());
  crypto::blake3_derive_key("shadowsocks 2022 session subkey", material, sub);
  auto aead = crypto::Aead::create(key.size() == 16 ? crypto::AeadKind::aes_128_gcm
                                                    : crypto::AeadKind::aes_256_gcm,
                                   sub)
                  .value();
  // The plaintext length has to be taken before the resize that adds room for the tag. The nonce
  // is header bytes 4 to 15, that is, the low half of the session id and the whole packet id.
  const std::size_t n = body.size();
  body.resize(n + 16);
  (void)aead.seal(body, n, crypto::Aead::Nonce(header.data() + 4, 12));
  // The header block is encrypted with the main key, not the subkey, because the receiver must
  // read the session id before it can derive the subkey.
  Bytes out(16);
  auto ecb = crypto::AesEcb::create(key).value();
  ecb.encrypt_block(std::span<const std::uint8_t, 16>(header.data(), 16),
                    std::span<std::uint8_t, 16>(out.data(), 16));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

void BM_Encode(benchmark::State& state) {
  const auto m = kMethods[state.range(0)];
  auto codec = codec_for(m);
  const Bytes payload(kPayload, 0xab);
  const Address target(SocketAddr::v4({8, 8, 8, 8}, 53));
  PacketControl control;
  control.client_session_id = 0x1234;
  Bytes out;
  for (auto _ : state) {
    // A new packet id per datagram keeps the nonce from repeating within the session in the blake3
    // AES methods.
    ++control.packet_id;
    if (!codec.encrypt_send_buffer(target, control, payload, out)) state.SkipWithError("encode");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
  state.SetLabel(std::string(method_name(m)));
}

void BM_Decode(benchmark::State& state) {
  const auto m = kMethods[state.range(0)];
  auto codec = codec_for(m);
  const Bytes packet = server_packet(m, Bytes(kPayload, 0xcd), 0x1234);
  Bytes buf(packet.size());
  for (auto _ : state) {
    // Each pass starts from the intact ciphertext, since a buffer decrypted in place would not
    // authenticate again. The copy is part of the measured time. The packet id is the same every
    // pass, so the loop works only while the codec itself accepts repeats.
    std::memcpy(buf.data(), packet.data(), packet.size());
    auto r = codec.decrypt_recv_buffer(buf);
    if (!r) state.SkipWithError("decode");
    benchmark::DoNotOptimize(buf.data());
  }
  // Counts payload only; headers, nonces and tags are left out of the rate.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
  state.SetLabel(std::string(method_name(m)));
}

// One datagram out and one back, as a UDP association does.
void BM_EncodeDecode(benchmark::State& state) {
  const auto m = kMethods[state.range(0)];
  auto codec = codec_for(m);
  const Bytes payload(kPayload, 0xab);
  const Address target(SocketAddr::v4({8, 8, 8, 8}, 53));
  const Bytes packet = server_packet(m, Bytes(kPayload, 0xcd), 0x1234);
  PacketControl control;
  control.client_session_id = 0x1234;
  Bytes out;
  Bytes buf(packet.size());
  for (auto _ : state) {
    ++control.packet_id;
    if (!codec.encrypt_send_buffer(target, control, payload, out)) state.SkipWithError("encode");
    std::memcpy(buf.data(), packet.data(), packet.size());
    if (!codec.decrypt_recv_buffer(buf)) state.SkipWithError("decode");
    benchmark::DoNotOptimize(buf.data());
  }
  // Payload bytes sealed and opened.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kPayload));
  state.SetLabel(std::string(method_name(m)));
}

// Resident set size of this process in KiB (from /proc/self/statm).
long rss_kib() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    // The second field of statm is the resident page count. If the file cannot be opened or parsed
    // the result is 0. With 4096-byte pages, 1000 pages give 4000 KiB.
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// A flood of datagrams that do not authenticate, each naming a server session of its own, as
// anyone who can reach the socket may send: the cipher cache must not grow and memory must
// stay where it was. Counters: cache entries and RSS before and after, in KiB.
void BM_JunkFlood(benchmark::State& state) {
  const auto m = kMethods[state.range(0)];
  auto codec = codec_for(m);
  Bytes junk(kPayload);
  std::uint64_t n = 0;
  // Both baselines are taken after the codec and the buffer exist, so the differences show the
  // loop's own effect.
  const long rss_before = rss_kib();
  const std::size_t cache_before = cipher_cache_size();
  for (auto _ : state) {
    // Fills the whole packet with the counter, so the leading bytes that name the session or nonce
    // differ on each pass. The 8-byte steps fit exactly, 1400 / 8 = 175; a payload size that is
    // not a multiple of 8 would make the last copy run past the end.
    for (std::size_t i = 0; i < junk.size(); i += 8) std::memcpy(junk.data() + i, &n, 8);
    ++n;
    if (codec.decrypt_recv_buffer(junk)) state.SkipWithError("junk opened");
  }
  // Converted before subtracting, so a cache that shrank from 5 to 3 shows as -2 instead of a
  // wrapped unsigned value.
  state.counters["cache_entries_added"] =
      static_cast<double>(cipher_cache_size()) - static_cast<double>(cache_before);
  state.counters["rss_before_kib"] = static_cast<double>(rss_before);
  state.counters["rss_after_kib"] = static_cast<double>(rss_kib());
  state.SetLabel(std::string(method_name(m)));
}

// DenseRange includes both ends, so 0 to 4 covers the five entries of kMethods; a new method needs
// a wider range here.
BENCHMARK(BM_Encode)->DenseRange(0, 4);
BENCHMARK(BM_Decode)->DenseRange(0, 4);
BENCHMARK(BM_EncodeDecode)->DenseRange(0, 4);
// The fixed iteration count sends the same number of distinct junk packets for each method, which
// keeps the counters comparable.
BENCHMARK(BM_JunkFlood)->DenseRange(2, 4)->Iterations(102400);

}  // namespace

BENCHMARK_MAIN();
