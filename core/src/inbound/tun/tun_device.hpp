// The tun device: one IP packet per read and per write on a non-blocking descriptor. The
// per-packet framing of the platform's tun device is handled here (Linux tun with IFF_NO_PI:
// bare IP packets; see tun_device_linux.cpp), never by the tun loop.
#pragma once

#include "common/error.hpp"
#include "relay/sys/unique_fd.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zorvik::tun {

// Read errors after which the device is gone for good; other errors are retried.
bool is_fatal_device_error(int err) noexcept;

class TunDevice {
 public:
  // Adopts a descriptor (made non-blocking here). The interface name is asked of the device
  // when not given; the MTU comes from the interface, 1500 when it cannot be had.
  static Result<TunDevice> adopt(boost::asio::any_io_executor executor, int fd,
                                 std::string name = {});

  std::uint16_t mtu() const noexcept { return mtu_; }
  const std::string& name() const noexcept { return name_; }

  // The next packet, as the IP packet it carries (a view into the device's read buffer, valid
  // until the next read). EINTR, EAGAIN and ENOBUFS are retried (ENOBUFS and unknown errors
  // after a short pause); the end of the device fails with an unexpected end of file, and a
  // fatal error (is_fatal_device_error) with that error.
  boost::asio::awaitable<Result<std::span<const std::uint8_t>>> read_packet();

  // A packet the device holds right now, read into `buffer` (at least `frame_size()` bytes) as
  // the IP packet it carries; nothing when none is waiting or the read fails (the next
  // read_packet reports a lasting failure). Never waits.
  std::optional<std::span<const std::uint8_t>> try_read_packet(std::span<std::uint8_t> buffer);
  // The largest frame a read can return.
  std::size_t frame_size() const noexcept { return buffer_.size(); }

  // Moves writing to `executor`: writes then go through a duplicate of the descriptor, so
  // they can run on another thread beside the reads. The duplicate is not watched by that
  // thread's reactor (a watched duplicate would wake it whenever the device turns readable);
  // a write that finds the device full waits in short steps instead. Call before the first
  // write.
  Result<void> write_on(boost::asio::any_io_executor executor);

  // Writes one IP packet; waits at most 1 s for room when the device is full.
  boost::asio::awaitable<Result<void>> write_packet(std::span<const std::uint8_t> packet);

  void close() noexcept;

 private:
  TunDevice(boost::asio::posix::stream_descriptor fd, std::string name, std::uint16_t mtu);

  boost::asio::posix::stream_descriptor fd_;
  sys::UniqueFd write_fd_;
  std::string name_;
  std::uint16_t mtu_;
  std::vector<std::uint8_t> buffer_;
  std::vector<std::uint8_t> frame_;
};

// The platform framing of one packet (Linux: none).
std::size_t frame_header_size() noexcept;
// Writes `packet` with its frame header into `out`; fails for a packet that is neither IPv4
// nor IPv6 where the framing needs the family.
Result<std::span<const std::uint8_t>> frame_packet(std::span<const std::uint8_t> packet,
                                                   std::vector<std::uint8_t>& out);
// The IP packet inside one frame read from the device.
std::span<const std::uint8_t> unframe_packet(std::span<const std::uint8_t> frame) noexcept;
// The device's interface name, or empty.
std::string device_name(int fd);
// The MTU of the named interface, or none.
std::optional<std::uint16_t> interface_mtu(const std::string& name);
// Packets the system queues for the device while its reader is busy: raised to at least
// `packets` where the system has such a queue and lets us (best effort; the queue as it was
// otherwise). Returns the queue's length afterwards, or none when it cannot be read.
std::optional<std::uint32_t> raise_device_queue(const std::string& name, std::uint32_t packets);

}  // namespace zorvik::tun
