// The Shadowsocks UDP reader on datagrams from a hostile line server, for every method. The
// first input byte picks the method; for the AEAD methods a set bit 0x40 seals the rest under
// a fixed salt first, so that the address and payload reach the reader behind the tag.
#include "outbound/shadowsocks/cipher.hpp"
#include "outbound/shadowsocks/udp_packet.hpp"
#include "tests/fuzz/fuzz_support.hpp"

using namespace zorvik;
using namespace zorvik::shadowsocks;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ShadowsocksMethod kMethods[] = {
      ShadowsocksMethod::aes_128_gcm, ShadowsocksMethod::aes_256_gcm,
      ShadowsocksMethod::blake3_aes_128_gcm, ShadowsocksMethod::blake3_aes_256_gcm,
      ShadowsocksMethod::blake3_chacha20_poly1305};
  const auto taken = fuzz::take_selector(std::span(data, size));
  const std::uint8_t selector = taken.first;
  fuzz::Input input = taken.second;
  const ShadowsocksMethod m = kMethods[selector % std::size(kMethods)];
  Bytes key(key_len(m));
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  auto codec = UdpPacketCodec::create(m, key, std::make_shared<const std::vector<Bytes>>());
  fuzz::require(codec.has_value());

  Bytes packet(input.begin(), input.end());
  const bool aead = m == ShadowsocksMethod::aes_128_gcm || m == ShadowsocksMethod::aes_256_gcm;
  if (aead && (selector & 0x40)) {
    Bytes salt(salt_len(m), 0x33);
    auto cipher = SessionCipher::create(m, key, salt);
    fuzz::require(cipher.has_value());
    Bytes body(input.begin(), input.end());
    body.resize(input.size() + 16);
    fuzz::require(cipher->seal(body, input.size()));
    packet = salt;
    packet.insert(packet.end(), body.begin(), body.end());
  }
  auto opened = codec->decrypt_recv_buffer(packet);
  if (opened) fuzz::require(opened->payload_len <= packet.size());
  return 0;
}
