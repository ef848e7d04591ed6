// Reading and rewriting the addresses of IP packets that carry TCP or UDP.
//
// The lwIP core uses this to move flows between the addresses applications use and the
// addresses lwIP is shown (see lwip_core.hpp). Handled: IPv4 packets and fragments, IPv6
// packets whose first next-header is TCP or UDP. Everything else is reported as not
// translatable and dropped by the caller.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace zorvik::lwip::packet {

inline constexpr std::uint8_t kProtoTcp = 6;
inline constexpr std::uint8_t kProtoUdp = 17;

// An IP address in network order: the first 4 bytes for IPv4, all 16 for IPv6.
struct Ip {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};

  static Ip v4_of(std::uint32_t host_order);
  static Ip v6_of(const std::array<std::uint8_t, 16>& b) {
    Ip ip;
    ip.v6 = true;
    ip.bytes = b;
    return ip;
  }
  std::span<const std::uint8_t> view() const { return {bytes.data(), v6 ? 16u : 4u}; }
  std::uint32_t v4_host_order() const;
  friend bool operator==(const Ip&, const Ip&) = default;
  friend auto operator<=>(const Ip&, const Ip&) = default;
};

struct Flow {
  std::uint8_t proto = 0;  // kProtoTcp or kProtoUdp
  Ip src;
  Ip dst;
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
  bool tcp_syn = false;  // a TCP SYN without ACK: the opening of a connection
  // Where the TCP or UDP header starts; 0 for an IPv4 fragment other than the first, which
  // has no ports (they read 0).
  std::size_t l4_offset = 0;
};

// The flow of a well-formed TCP or UDP packet (or IPv4 fragment of one), or nothing.
std::optional<Flow> parse(std::span<const std::uint8_t> packet);

// Replaces the source and destination addresses of a packet `parse` accepted (same family),
// keeping its header and transport checksums valid (incremental update). A UDP-over-IPv4
// packet without a checksum keeps none.
void rewrite(std::span<std::uint8_t> packet, const Flow& flow, const Ip& new_src,
             const Ip& new_dst);

// The Internet checksum of `data` (one's complement of the one's-complement sum); for tests
// and for packets built from scratch.
std::uint16_t checksum(std::span<const std::uint8_t> data, std::uint32_t initial = 0);

}  // namespace zorvik::lwip::packet
