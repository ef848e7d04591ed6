#include "relay/kelmor/quic_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zorvik::kelmor {

namespace asio = boost::asio;

// A wake-up that any thread may give: it is handed to the executor of the
// coroutine that waits, which alone touches the timer. A wake-up given while
// nobody waits is kept for the next wait.
class KelmorQuicSocket::Wakeup : public std::enable_shared_from_this<Wakeup> {
 public:
  explicit Wakeup(asio::any_io_executor ex) : ex_(ex), timer_(ex) {}

  Waker waker() {
    return [self = shared_from_this()] { self->notify(); };
  }
  void notify() {
    fired_.store(true);
    asio::post(ex_, [self = shared_from_this()] { self->timer_.cancel(); });
  }
  // Returns at a wake-up or after `limit`, whichever comes first.
  asio::awaitable<void> wait(std::chrono::steady_clock::duration limit) {
    if (fired_.exchange(false)) co_return;
    timer_.expires_after(limit);
    (void)co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    fired_.store(false);
  }

 private:
  asio::any_io_executor ex_;
  asio::steady_timer timer_;
  std::atomic<bool> fired_{false};
};

namespace {

SocketAddr local_of(const KelmorDatagram& d) {
  auto& tunnel = *d.tunnel();
  std::lock_guard lock(tunnel.shared().stack_mutex);
  return SocketAddr::v4(tunnel.shared().stack.login.tunnel_ip, d.local_port());
}

Error closed_error() { return Error(ErrorKind::not_connected, "kelmor: quic socket closed"); }

}  // namespace

KelmorQuicSocket::KelmorQuicSocket(std::unique_ptr<KelmorDatagram> datagram,
                                   asio::any_io_executor ex)
    : datagram_(std::move(datagram)),
      ex_(std::move(ex)),
      local_(local_of(*datagram_)),
      peer_(datagram_->peer().to_socket_addr()) {}

KelmorQuicSocket::~KelmorQuicSocket() = default;

std::shared_ptr<KelmorQuicSocket::Wakeup> KelmorQuicSocket::wakeup(
    std::shared_ptr<Wakeup>& slot, const asio::any_io_executor& ex) {
  std::lock_guard lock(wake_mutex_);
  if (!slot) slot = std::make_shared<Wakeup>(ex);
  return slot;
}

asio::awaitable<Result<void>> KelmorQuicSocket::send(std::span<const std::uint8_t> datagram) {
  const Endpoint4 to = datagram_->peer();
  std::shared_ptr<Wakeup> wake;
  for (;;) {
    if (closed_.load()) co_return closed_error();
    auto sent = datagram_->send_locked(datagram, to);
    if (sent) co_return Result<void>();
    if (sent.error().kind() != ErrorKind::would_block) co_return sent.error();
    if (!wake) wake = wakeup(send_wake_, co_await asio::this_coro::executor);
    // Full: wait until the drive task has made room for a whole datagram and
    // then some, or the tunnel has gone down.
    auto writable = datagram_->poll_writable(wake->waker());
    if (writable) {
      if (!*writable) co_return writable->error();
      // Room enough by the socket's measure but not for this datagram:
      // wait for the next drain.
      sent = datagram_->send_locked(datagram, to, wake->waker());
      if (sent) co_return Result<void>();
      if (sent.error().kind() != ErrorKind::would_block) co_return sent.error();
    }
    if (closed_.load()) co_return closed_error();
    co_await wake->wait(quic_socket_limits::kRecheck);
  }
}

asio::awaitable<Result<std::size_t>> KelmorQuicSocket::receive(std::span<std::uint8_t> buffer) {
  std::shared_ptr<Wakeup> wake;
  for (;;) {
    if (closed_.load()) co_return closed_error();
    if (!wake) wake = wakeup(recv_wake_, co_await asio::this_coro::executor);
    if (auto got = take(buffer, wake->waker())) co_return std::move(*got);
    if (closed_.load()) co_return closed_error();
    co_await wake->wait(quic_socket_limits::kRecheck);
  }
}

std::optional<Result<std::size_t>> KelmorQuicSocket::try_receive(std::span<std::uint8_t> buffer) {
  if (closed_.load()) return Result<std::size_t>(closed_error());
  std::shared_ptr<Wakeup> wake;
  {
    std::lock_guard lock(wake_mutex_);
    wake = recv_wake_;
  }
  return take(buffer, wake ? wake->waker() : Waker());
}

std::optional<Result<std::size_t>> KelmorQuicSocket::take(std::span<std::uint8_t> buffer,
                                                          Waker waker) {
  const Endpoint4 from_peer = datagram_->peer();
  for (;;) {
    auto got = datagram_->poll_recv_from(buffer, waker);
    if (!got) return std::nullopt;
    if (!*got) {
      // Too long for the buffer: that datagram is gone, the next may do.
      if (got->error().kind() == ErrorKind::invalid_input) continue;
      return Result<std::size_t>(got->error());
    }
    if ((*got)->second == from_peer) return Result<std::size_t>((*got)->first);
  }
}

void KelmorQuicSocket::close() {
  if (closed_.exchange(true)) return;
  std::shared_ptr<Wakeup> s, r;
  {
    std::lock_guard lock(wake_mutex_);
    s = send_wake_;
    r = recv_wake_;
  }
  if (s) s->notify();
  if (r) r->notify();
}

std::string KelmorQuicSocket::describe() const {
  return "KelmorQuicSocket { local: Some(" + local_.to_string() + ") }";
}

// A socket bound as for connect_udp, kept as the tunnel's own so that QUIC
// can wait on its wake-ups.
asio::awaitable<Result<std::shared_ptr<quic::DatagramPath>>> TunnelConnector::connect_quic(
    const KelmorLeaf& leaf, const Address& target) {
  auto d = co_await bind_datagram(leaf, target);
  if (!d) co_return d.error();
  co_return std::shared_ptr<quic::DatagramPath>(
      std::make_shared<KelmorQuicSocket>(std::move(*d), co_await asio::this_coro::executor));
}

}  // namespace zorvik::kelmor
