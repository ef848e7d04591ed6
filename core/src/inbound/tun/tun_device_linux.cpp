// Linux tun devices opened with IFF_NO_PI carry bare IP packets.
#include "inbound/tun/tun_device.hpp"

#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace zorvik::tun {

std::size_t frame_header_size() noexcept { return 0; }

Result<std::span<const std::uint8_t>> frame_packet(std::span<const std::uint8_t> packet,
                                                   std::vector<std::uint8_t>&) {
  return packet;
}

std::span<const std::uint8_t> unframe_packet(std::span<const std::uint8_t> frame) noexcept {
  return frame;
}

std::string device_name(int fd) {
  struct ifreq ifr {};
  // TUNGETIFF answers only for a tun descriptor attached to an interface; a socket or pipe used as
  // the device gets an empty name.
  if (::ioctl(fd, TUNGETIFF, &ifr) != 0) return {};
  // strnlen stops at IFNAMSIZ, so a name field without a terminator is not read past its end.
  return std::string(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
}

std::optional<std::uint16_t> interface_mtu(const std::string& name) {
  // The name must leave room for its zero byte: with IFNAMSIZ at 16, 15 characters pass and 16 do
  // not, which also bounds the memcpy below.
  if (name.empty() || name.size() >= IFNAMSIZ) return std::nullopt;
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return std::nullopt;
  struct ifreq ifr {};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  const int rc = ::ioctl(s, SIOCGIFMTU, &ifr);
  ::close(s);
  // The value must fit 16 bits: 65535 is kept, while 65536 gives none instead of wrapping to 0.
  if (rc != 0 || ifr.ifr_mtu <= 0 || ifr.ifr_mtu > 0xffff) return std::nullopt;
  return static_cast<std::uint16_t>(ifr.ifr_mtu);
}

std::optional<std::uint32_t> raise_device_queue(const std::string& name, std::uint32_t packets) {
  if (name.empty() || name.size() >= IFNAMSIZ) return std::nullopt;
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return std::nullopt;
  struct ifreq ifr {};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  std::optional<std::uint32_t> length;
  if (::ioctl(s, SIOCGIFTXQLEN, &ifr) == 0 && ifr.ifr_qlen >= 0) {
    length = static_cast<std::uint32_t>(ifr.ifr_qlen);
    // The queue is never shortened: with 1000 asked, 500 becomes 1000 and 2000 stays. If the
    // change is refused, length keeps the value read before.
    if (*length < packets) {
      ifr.ifr_qlen = static_cast<int>(packets);
      if (::ioctl(s, SIOCSIFTXQLEN, &ifr) == 0) length = packets;  // else: not ours to change
    }
  }
  ::close(s);
  return length;
}

}  // namespace zorvik::tun
