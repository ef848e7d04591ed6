/*
 * Parses TCP and UDP packets over IPv4 and IPv6 and replaces their addresses in place. parse()
 * checks lengths before it reads and returns a Flow with the addresses, ports and transport header
 * offset; rewrite() relies on that Flow and writes without further checks. Checksums are adjusted
 * by the difference between old and new addresses, so the payload is not read again.
 */
#include "common/lwip/packet.hpp"

#include <algorithm>

namespace zorvik::lwip::packet {
namespace {

std::uint16_t get16(std::span<const std::uint8_t> p, std::size_t at) {
  return static_cast<std::uint16_t>((p[at] << 8) | p[at + 1]);
}
void put16(std::span<std::uint8_t> p, std::size_t at, std::uint16_t v) {
  p[at] = static_cast<std::uint8_t>(v >> 8);
  p[at + 1] = static_cast<std::uint8_t>(v);
}

// Sum of the 16-bit words of an address (its length is even).
std::uint32_t word_sum(std::span<const std::uint8_t> b) {
  std::uint32_t s = 0;
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) s += (b[i] << 8) | b[i + 1];
  return s;
}

// One pass may leave a new carry: 0x1ffff becomes 0x10000 and then 1.
std::uint16_t fold(std::uint32_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<std::uint16_t>(s);
}

// RFC 1624 eqn. 3: HC' = ~(~HC + ~m + m'), with ~m summed word by word.
std::uint16_t adjust(std::uint16_t hc, std::span<const std::uint8_t> old_bytes,
                     std::span<const std::uint8_t> new_bytes) {
  // Worked example with one word going from 1 to 2 and hc 0x1234: 0xedcb + 0xfffe + 2 = 0x1edcb,
  // which folds to 0xedcc, and the complement is 0x1233. The cast drops the upper bits that ~ sets
  // after promotion to int.
  std::uint32_t s = static_cast<std::uint16_t>(~hc);
  const std::size_t words = old_bytes.size() / 2;
  s += static_cast<std::uint32_t>(words) * 0xffff - word_sum(old_bytes);
  s += word_sum(new_bytes);
  return static_cast<std::uint16_t>(~fold(s));
}

}  // namespace

Ip Ip::v4_of(std::uint32_t h) {
  Ip ip;
  ip.bytes[0] = static_cast<std::uint8_t>(h >> 24);
  ip.bytes[1] = static_cast<std::uint8_t>(h >> 16);
  ip.bytes[2] = static_cast<std::uint8_t>(h >> 8);
  ip.bytes[3] = static_cast<std::uint8_t>(h);
  return ip;
}

std::uint32_t Ip::v4_host_order() const {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | bytes[3];
}

std::uint16_t checksum(std::span<const std::uint8_t> data, std::uint32_t initial) {
  std::uint64_t s = initial;
  std::size_t i = 0;
  for (; i + 1 < data.size(); i += 2) s += (data[i] << 8) | data[i + 1];
  // An odd last byte is the high half of a word padded with zero.
  if (i < data.size()) s += data[i] << 8;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<std::uint16_t>(~s);
}

std::optional<Flow> parse(std::span<const std::uint8_t> p) {
  if (p.empty()) return std::nullopt;
  Flow f;
  std::size_t l4 = 0;
  std::size_t end = 0;
  const int version = p[0] >> 4;
  if (version == 4) {
    if (p.size() < 20) return std::nullopt;
    const std::size_t ihl = (p[0] & 0x0f) * 4u;
    const std::size_t total = get16(p, 2);
    if (ihl < 20 || total < ihl || total > p.size()) return std::nullopt;
    const std::uint16_t frag = get16(p, 6);
    f.proto = p[9];
    f.src.v6 = f.dst.v6 = false;
    std::copy_n(p.begin() + 12, 4, f.src.bytes.begin());
    std::copy_n(p.begin() + 16, 4, f.dst.bytes.begin());
    l4 = ihl;
    end = total;
    // The mask drops the flag bits, so a first fragment, with offset 0, goes on to the port checks
    // below.
    if ((frag & 0x1fff) != 0) {  // a later fragment: addresses only
      if (f.proto != kProtoTcp && f.proto != kProtoUdp) return std::nullopt;
      return f;
    }
  } else if (version == 6) {
    if (p.size() < 40) return std::nullopt;
    const std::size_t payload = get16(p, 4);
    if (40 + payload > p.size()) return std::nullopt;
    f.proto = p[6];
    f.src.v6 = f.dst.v6 = true;
    std::copy_n(p.begin() + 8, 16, f.src.bytes.begin());
    std::copy_n(p.begin() + 24, 16, f.dst.bytes.begin());
    l4 = 40;
    end = 40 + payload;
  } else {
    return std::nullopt;
  }
  if (f.proto == kProtoTcp) {
    if (end < l4 + 20) return std::nullopt;
    const std::uint8_t flags = p[l4 + 13];
    f.tcp_syn = (flags & 0x02) != 0 && (flags & 0x10) == 0;
  } else if (f.proto == kProtoUdp) {
    if (end < l4 + 8) return std::nullopt;
  } else {
    return std::nullopt;
  }
  f.src_port = get16(p, l4);
  f.dst_port = get16(p, l4 + 2);
  // At least 20 here, which leaves 0 free to mark a later fragment.
  f.l4_offset = l4;
  return f;
}

void rewrite(std::span<std::uint8_t> p, const Flow& f, const Ip& new_src, const Ip& new_dst) {
  const std::size_t alen = f.src.v6 ? 16 : 4;
  const std::size_t src_at = f.src.v6 ? 8 : 12;
  const std::size_t dst_at = f.src.v6 ? 24 : 16;
  std::array<std::uint8_t, 32> old_addrs{};
  std::array<std::uint8_t, 32> new_addrs{};
  // The old addresses come from the flow, not from the packet, so f must describe p as it is now;
  // a flow parsed before an earlier rewrite would spoil the checksums.
  std::copy_n(f.src.bytes.begin(), alen, old_addrs.begin());
  std::copy_n(f.dst.bytes.begin(), alen, old_addrs.begin() + alen);
  std::copy_n(new_src.bytes.begin(), alen, new_addrs.begin());
  std::copy_n(new_dst.bytes.begin(), alen, new_addrs.begin() + alen);
  const std::span<const std::uint8_t> olds(old_addrs.data(), alen * 2);
  const std::span<const std::uint8_t> news(new_addrs.data(), alen * 2);

  std::copy_n(new_src.bytes.begin(), alen, p.begin() + src_at);
  std::copy_n(new_dst.bytes.begin(), alen, p.begin() + dst_at);
  // IPv6 has no header checksum to adjust.
  if (!f.src.v6) put16(p, 10, adjust(get16(p, 10), olds, news));
  if (f.l4_offset == 0) return;  // a later fragment carries no transport header

  const std::size_t csum_at = f.l4_offset + (f.proto == kProtoTcp ? 16 : 6);
  const std::uint16_t old_sum = get16(p, csum_at);
  if (f.proto == kProtoUdp && !f.src.v6 && old_sum == 0) return;  // sent without a checksum
  // The transport checksum covers the addresses through the pseudo-header. Adjusting needs just
  // the old sum, so it also works on a first fragment, which lacks part of the data.
  std::uint16_t sum = adjust(old_sum, olds, news);
  // A computed 0 would read as no checksum; 0xffff has the same value in one's complement.
  if (f.proto == kProtoUdp && sum == 0) sum = 0xffff;
  put16(p, csum_at, sum);
}

}  // namespace zorvik::lwip::packet
