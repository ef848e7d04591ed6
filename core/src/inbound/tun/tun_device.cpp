/*
 * Moves whole IP packets between a tun descriptor and the coroutines that serve it. adopt makes
 * the descriptor non-blocking and wraps it for asio, so reads and writes go straight to the system
 * call and a coroutine waits only when the device has nothing to read or no room. read_packet
 * waits for a packet, and try_read_packet then collects those already queued. After write_on,
 * writes use a duplicate descriptor, which lets a writer run on another executor without touching
 * the asio object that the reader waits on.
 */
#include "inbound/tun/tun_device.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zorvik::tun {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr auto kRetryPause = std::chrono::milliseconds(20);
constexpr auto kWriteWait = std::chrono::seconds(1);
constexpr auto kWriteStep = std::chrono::milliseconds(1);
// The system's queue of packets for the device: Linux gives a tun device 500, about 8 ms of
// small datagrams at 60,000/s, less than the reader may be descheduled for on a busy machine.
constexpr std::uint32_t kDeviceQueue = 4096;
}  // namespace

// Errors after which read_packet gives up; it retries the others after a pause.
bool is_fatal_device_error(int err) noexcept {
  switch (err) {
    case EBADF:
    case EIO:
    case ENXIO:
    case ENODEV:
    case EFAULT:
      return true;
    default:
      return false;
  }
}

Result<TunDevice> TunDevice::adopt(asio::any_io_executor executor, int fd, std::string name) {
  const int flags = ::fcntl(fd, F_GETFL);
  // Without O_NONBLOCK, a read from an idle device would block its whole thread instead of
  // returning EAGAIN.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return Error::last_os_error();
  if (name.empty()) name = device_name(fd);
  const std::uint16_t mtu = interface_mtu(name).value_or(1500);
  (void)raise_device_queue(name, kDeviceQueue);
  asio::posix::stream_descriptor sd(executor);
  boost::system::error_code ec;
  sd.assign(fd, ec);
  if (ec) return Error::from_code(ec);
  // The descriptor now belongs to the stream object; on the error returns above it was never taken
  // over and stays open with the caller.
  return TunDevice(std::move(sd), std::move(name), mtu);
}

TunDevice::TunDevice(asio::posix::stream_descriptor fd, std::string name, std::uint16_t mtu)
    : fd_(std::move(fd)), name_(std::move(name)), mtu_(mtu),
      buffer_(static_cast<std::size_t>(mtu) + frame_header_size()) {}

// The packet is read into buffer_, so the next call overwrites it; a caller that keeps several
// packets reads the further ones into its own buffers with try_read_packet.
asio::awaitable<Result<std::span<const std::uint8_t>>> TunDevice::read_packet() {
  for (;;) {
    const ssize_t n = ::read(fd_.native_handle(), buffer_.data(), buffer_.size());
    if (n > 0) {
      co_return unframe_packet(std::span<const std::uint8_t>(buffer_.data(), static_cast<std::size_t>(n)));
    }
    if (n == 0) co_return Error(ErrorKind::unexpected_eof, "tun device closed");
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      auto [ec] = co_await fd_.async_wait(asio::posix::stream_descriptor::wait_read,
                                          asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) co_return Error::from_code(ec);
      if (ec) co_return Error::from_code(ec);
      continue;
    }
    if (is_fatal_device_error(err)) co_return Error::from_errno(err);
    // ENOBUFS and anything unexpected: pause so that a failing device never spins.
    asio::steady_timer pause(co_await asio::this_coro::executor, kRetryPause);
    auto [ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Error::from_code(ec);
  }
}

std::optional<std::span<const std::uint8_t>> TunDevice::try_read_packet(
    std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd_.native_handle(), buffer.data(), buffer.size());
    if (n > 0) {
      return unframe_packet(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    }
    if (n < 0 && errno == EINTR) continue;
    // An empty queue, end of file and an error all end the batch alike; telling them apart is left
    // to read_packet.
    return std::nullopt;
  }
}

Result<void> TunDevice::write_on(asio::any_io_executor executor) {
  // The duplicate shares the file status flags, so it is non-blocking too.
  sys::UniqueFd fd(::fcntl(fd_.native_handle(), F_DUPFD_CLOEXEC, 0));
  if (!fd) return Error::last_os_error();
  write_fd_ = std::move(fd);
  (void)executor;  // the writes are made by whoever runs there
  return {};
}

// Frames into the shared frame_, so only one write may be in progress at a time.
asio::awaitable<Result<void>> TunDevice::write_packet(std::span<const std::uint8_t> packet) {
  auto framed = frame_packet(packet, frame_);
  if (!framed) co_return framed.error();
  const int fd = write_fd_ ? write_fd_.get() : fd_.native_handle();
  std::optional<std::chrono::steady_clock::time_point> until;
  for (bool waited = false;;) {
    const ssize_t n = ::write(fd, framed->data(), framed->size());
    if (n >= 0) co_return Result<void>{};
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) co_return Error::from_errno(err);
    if (!write_fd_) {
      // One wait per packet on this path: if the device is still full after it reported room, the
      // write fails.
      if (waited) co_return Error::from_errno(err);
      waited = true;
      asio::steady_timer limit(co_await asio::this_coro::executor, kWriteWait);
      auto outcome = co_await (fd_.async_wait(asio::posix::stream_descriptor::wait_write,
                                              asio::as_tuple(asio::use_awaitable)) ||
                               limit.async_wait(asio::as_tuple(asio::use_awaitable)));
      // Index 1 means the timer finished first; otherwise the write is tried again.
      if (outcome.index() == 1) co_return Error(ErrorKind::timed_out, "tun device write timed out");
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    // The limit runs from the first refusal: a device full at 0 ms is retried about every 1 ms and
    // given up at the first refusal from 1000 ms on.
    if (!until) until = now + kWriteWait;
    if (now >= *until) co_return Error(ErrorKind::timed_out, "tun device write timed out");
    asio::steady_timer step(co_await asio::this_coro::executor, kWriteStep);
    auto [ec] = co_await step.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Error::from_code(ec);
  }
}

void TunDevice::close() noexcept {
  boost::system::error_code ignored;
  write_fd_.reset();
  fd_.close(ignored);
}

}  // namespace zorvik::tun
