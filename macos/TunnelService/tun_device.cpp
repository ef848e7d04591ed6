/*
 * Opens a Linux tun interface and ties its descriptor to one movable object. open() builds the
 * device completely before handing it out; moving passes the descriptor on and leaves -1 behind,
 * so just one object closes it.
 */
#include "macos/TunnelService/tun_device.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace zorvik::tunnel {

TunDevice::~TunDevice() { close(); }

TunDevice::TunDevice(TunDevice&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)) {}

TunDevice& TunDevice::operator=(TunDevice&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
  }
  return *this;
}

void TunDevice::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::variant<TunDevice, QString> TunDevice::open(const QString& name) {
  const QByteArray raw = name.toUtf8();
  // IFNAMSIZ counts the closing zero byte, so a name may have at most 15 bytes of UTF-8.
  if (raw.isEmpty() || raw.size() >= IFNAMSIZ) return QStringLiteral("bad tun device name: ") + name;
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return QStringLiteral("cannot open /dev/net/tun: ") + std::strerror(errno);
  ifreq req{};
  req.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(req.ifr_name, raw.constData(), raw.size());
  if (::ioctl(fd, TUNSETIFF, &req) != 0) {
    // Saved first because close() may change errno.
    const int e = errno;
    ::close(fd);
    return QStringLiteral("cannot create tun device %1: %2").arg(name, QString::fromUtf8(std::strerror(e)));
  }
  TunDevice dev;
  dev.fd_ = fd;
  // The kernel writes the name it chose into the request: a pattern such as "tun%d" comes back
  // with a number.
  dev.name_ = QString::fromUtf8(req.ifr_name);
  return dev;
}

}  // namespace zorvik::tunnel
