// Builds and reads raw IPv4/IPv6 TCP and UDP packets for the lwIP tests.
#pragma once

#include "common/lwip/packet.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zorvik::lwip::testing {

// Header bits that combine with |: a SYN-ACK is kSyn | kAck = 0x12.
inline constexpr std::uint8_t kSyn = 0x02;
inline constexpr std::uint8_t kAck = 0x10;
inline constexpr std::uint8_t kRst = 0x04;
inline constexpr std::uint8_t kFin = 0x01;
inline constexpr std::uint8_t kPsh = 0x08;

// Input for `build`. `src.v6` alone picks the IP version, so `dst` must be of the same family.
// `flags`, `seq` and `ack` are written only for TCP.
struct Spec {
  std::uint8_t proto = packet::kProtoTcp;
  packet::Ip src;
  std::uint16_t sport = 0;
  packet::Ip dst;
  std::uint16_t dport = 0;
  std::uint8_t flags = 0;
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::vector<std::uint8_t> payload;
};

// The first argument becomes the top byte: v4(10, 0, 0, 1) passes 0x0a000001.
inline packet::Ip v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return packet::Ip::v4_of((std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) |
                           (std::uint32_t{c} << 8) | d);
}
// Takes at most eight groups, filled from the left; the rest stay zero. {0xfd00, 1} is fd00:1::,
// so zeros in the middle must be written out.
inline packet::Ip v6(std::initializer_list<std::uint16_t> groups) {
  std::array<std::uint8_t, 16> b{};
  std::size_t i = 0;
  for (auto g : groups) {
    b[i++] = static_cast<std::uint8_t>(g >> 8);
    b[i++] = static_cast<std::uint8_t>(g);
  }
  return packet::Ip::v6_of(b);
}

// Stores in network byte order by overwriting, so `v` must already hold the bytes at `at` and `at
// + 1`.
inline void put16(std::vector<std::uint8_t>& v, std::size_t at, std::uint16_t x) {
  v[at] = static_cast<std::uint8_t>(x >> 8);
  v[at + 1] = static_cast<std::uint8_t>(x);
}
inline void put32(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x) {
  put16(v, at, static_cast<std::uint16_t>(x >> 16));
  put16(v, at + 2, static_cast<std::uint16_t>(x));
}
inline std::uint32_t get32(std::span<const std::uint8_t> v, std::size_t at) {
  return (std::uint32_t{v[at]} << 24) | (std::uint32_t{v[at + 1]} << 16) |
         (std::uint32_t{v[at + 2]} << 8) | v[at + 3];
}

// The sum of the pseudo header, not complemented.
inline std::uint32_t pseudo_sum(const packet::Ip& src, const packet::Ip& dst, std::uint8_t proto,
                                std::size_t l4_len) {
  // One layout serves both IP versions: the real IPv6 pseudo header orders its fields differently,
  // but a ones' complement sum of 16-bit words does not depend on their order. The length is kept
  // to 16 bits, so `l4_len` must not exceed 65535.
  std::vector<std::uint8_t> ph;
  for (auto b : src.view()) ph.push_back(b);
  for (auto b : dst.view()) ph.push_back(b);
  ph.push_back(0);
  ph.push_back(proto);
  ph.push_back(static_cast<std::uint8_t>(l4_len >> 8));
  ph.push_back(static_cast<std::uint8_t>(l4_len));
  // `checksum` returns the complement, so inverting it gives back the plain sum that can seed the
  // transport checksum. The cast drops the high bits that ~ sets after promotion to int.
  return static_cast<std::uint16_t>(~packet::checksum(ph));
}

// Sizes the packet first, zero-filled, then writes fields at fixed offsets. IPv4 TCP with 5
// payload bytes takes 20 + 20 + 5 = 45 bytes. The length fields are 16 bits wide, which bounds the
// payload.
inline std::vector<std::uint8_t> build(const Spec& s) {
  const bool is6 = s.src.v6;
  const std::size_t ip_len = is6 ? 40 : 20;
  // Any protocol but TCP gets the 8-byte UDP layout.
  const std::size_t l4_hdr = s.proto == packet::kProtoTcp ? 20 : 8;
  const std::size_t l4_len = l4_hdr + s.payload.size();
  std::vector<std::uint8_t> p(ip_len + l4_len, 0);
  if (is6) {
    p[0] = 0x60;
    put16(p, 4, static_cast<std::uint16_t>(l4_len));
    p[6] = s.proto;
    p[7] = 64;
    std::copy_n(s.src.bytes.begin(), 16, p.begin() + 8);
    std::copy_n(s.dst.bytes.begin(), 16, p.begin() + 24);
  } else {
    // Version 4 and a header of 5 words, 20 bytes without options.
    p[0] = 0x45;
    put16(p, 2, static_cast<std::uint16_t>(p.size()));
    // Don't Fragment set, fragment offset 0.
    put16(p, 6, 0x4000);
    p[8] = 64;
    p[9] = s.proto;
    std::copy_n(s.src.bytes.begin(), 4, p.begin() + 12);
    std::copy_n(s.dst.bytes.begin(), 4, p.begin() + 16);
    // Comes after the other header fields, because it covers them, and while its own two bytes are
    // still zero.
    put16(p, 10, packet::checksum({p.data(), 20}));
  }
  const std::size_t l4 = ip_len;
  put16(p, l4, s.sport);
  put16(p, l4 + 2, s.dport);
  if (s.proto == packet::kProtoTcp) {
    put32(p, l4 + 4, s.seq);
    put32(p, l4 + 8, s.ack);
    // The data offset sits in the upper four bits: 5 words, 20 bytes, no options.
    p[l4 + 12] = 5 << 4;
    p[l4 + 13] = s.flags;
    put16(p, l4 + 14, 65535);
  } else {
    put16(p, l4 + 4, static_cast<std::uint16_t>(l4_len));
  }
  std::copy(s.payload.begin(), s.payload.end(), p.begin() + l4 + l4_hdr);
  // Computed last, over header and payload, with the checksum field still zero.
  const std::size_t csum_at = l4 + (s.proto == packet::kProtoTcp ? 16 : 6);
  std::uint16_t c = packet::checksum({p.data() + l4, l4_len}, pseudo_sum(s.src, s.dst, s.proto, l4_len));
  // In UDP a zero checksum means none was computed, so a result of 0 is sent as 0xffff, its equal
  // in ones' complement.
  if (s.proto == packet::kProtoUdp && c == 0) c = 0xffff;
  put16(p, csum_at, c);
  return p;
}

inline std::vector<std::uint8_t> udp(const packet::Ip& src, std::uint16_t sport,
                                     const packet::Ip& dst, std::uint16_t dport,
                                     std::vector<std::uint8_t> payload = {}) {
  Spec s;
  s.proto = packet::kProtoUdp;
  s.src = src;
  s.sport = sport;
  s.dst = dst;
  s.dport = dport;
  s.payload = std::move(payload);
  return build(s);
}
inline std::vector<std::uint8_t> tcp(const packet::Ip& src, std::uint16_t sport,
                                     const packet::Ip& dst, std::uint16_t dport,
                                     std::uint8_t flags, std::uint32_t seq, std::uint32_t ack,
                                     std::vector<std::uint8_t> payload = {}) {
  Spec s;
  s.src = src;
  s.sport = sport;
  s.dst = dst;
  s.dport = dport;
  s.flags = flags;
  s.seq = seq;
  s.ack = ack;
  s.payload = std::move(payload);
  return build(s);
}

// True when the IPv4 header checksum (if any) and the transport checksum are right.
inline bool checksums_valid(std::span<const std::uint8_t> p) {
  auto f = packet::parse(p);
  if (!f) return false;
  // Summing data together with its stored checksum gives 0 when it is right. The low four bits of
  // the first byte count words: 0x45 gives 5 * 4 = 20 bytes.
  if (!f->src.v6 && packet::checksum(p.subspan(0, (p[0] & 0x0f) * 4u)) != 0) return false;
  // The end comes from the IP length field, not from the span, so bytes after the packet are not
  // summed.
  const std::size_t end = f->src.v6 ? 40 + ((p[4] << 8) | p[5]) : ((p[2] << 8) | p[3]);
  const std::size_t l4_len = end - f->l4_offset;
  return packet::checksum(p.subspan(f->l4_offset, l4_len),
                          pseudo_sum(f->src, f->dst, f->proto, l4_len)) == 0;
}

// `p` must be a TCP packet that `parse` accepts; the result is used without a check.
inline std::uint8_t tcp_flags(std::span<const std::uint8_t> p) {
  auto f = packet::parse(p);
  return p[f->l4_offset + 13];
}
inline std::uint32_t tcp_seq(std::span<const std::uint8_t> p) {
  return get32(p, packet::parse(p)->l4_offset + 4);
}
inline std::uint32_t tcp_ack(std::span<const std::uint8_t> p) {
  return get32(p, packet::parse(p)->l4_offset + 8);
}
inline std::vector<std::uint8_t> payload_of(std::span<const std::uint8_t> p) {
  auto f = packet::parse(p);
  // A TCP header may carry options, so its length is read from the packet: 0x60 gives 6 * 4 = 24
  // bytes.
  std::size_t start = f->l4_offset + (f->proto == packet::kProtoTcp ? (p[f->l4_offset + 12] >> 4) * 4u : 8u);
  const std::size_t end = f->src.v6 ? 40 + ((p[4] << 8) | p[5]) : ((p[2] << 8) | p[3]);
  return {p.begin() + static_cast<std::ptrdiff_t>(start), p.begin() + static_cast<std::ptrdiff_t>(end)};
}

}  // namespace zorvik::lwip::testing
