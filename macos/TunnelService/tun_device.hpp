// The tun device: a Linux tun interface without packet information (bare IP
// packets), owned by one descriptor. The interface goes away when the last
// descriptor closes, so a service that dies leaves no device behind.
#pragma once

#include <QString>

#include <variant>

namespace zorvik::tunnel {

class TunDevice {
 public:
  TunDevice() = default;
  ~TunDevice();
  TunDevice(TunDevice&& other) noexcept;
  TunDevice& operator=(TunDevice&& other) noexcept;
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;

  // Creates (or attaches to) the interface `name`; the error text otherwise.
  static std::variant<TunDevice, QString> open(const QString& name);

  int fd() const { return fd_; }
  const QString& name() const { return name_; }
  bool is_open() const { return fd_ >= 0; }
  void close();

 private:
  int fd_ = -1;
  QString name_;
};

}  // namespace zorvik::tunnel
