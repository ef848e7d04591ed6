/*
 * Carries TCP streams and UDP datagrams over a tunnel's user-space network stack and opens them
 * for the relay chain. A dial resolves the target to IPv4, acquires a tunnel, and then either
 * waits for a TCP connect or binds a UDP socket. Socket state lives in the tunnel's shared stack
 * and is touched under stack_mutex; an operation that can't go on registers a waker under that
 * lock and waits after leaving it. The waker posts to the operation's executor, which tries again.
 * The notifier then prompts the drive task when there may be work for the stack.
 */
#include "relay/kelmor/stream.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <random>

namespace zorvik::kelmor {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

std::uint32_t random_u32() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return rng();
}

error_code code_of(const Error& e) { return make_error_code(e.kind()); }

// A one-shot wake-up for a coroutine waiting on its own executor: the waker
// may be called from any thread (under the stack mutex or the stack's lock).
struct WakeState {
  explicit WakeState(asio::any_io_executor e) : ex(e), timer(e) {}
  asio::any_io_executor ex;
  Timer timer;
  std::atomic<bool> fired{false};

  // The flag is set before the cancel is posted, so a wake-up that comes while nobody waits is
  // still seen by the next wait_until. The closure shares ownership, as the stack may keep the
  // waker longer than the coroutine lives.
  static Waker waker_of(const std::shared_ptr<WakeState>& s) {
    return [s] {
      s->fired.store(true);
      asio::post(s->ex, [s] { s->timer.cancel(); });
    };
  }
  // Waits for the wake-up, at most until `deadline`.
  asio::awaitable<void> wait_until(Clock::time_point deadline) {
    timer.expires_at(deadline);
    // A wake-up that came first is consumed here without sleeping. Its posted cancel may still
    // arrive and end a later wait early, so callers loop and check the socket again after each
    // return.
    if (!fired.exchange(false)) {
      (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      // Cleared before the caller looks at the socket again, so whatever a wake-up up to here
      // announced is covered by that look.
      fired.store(false);
    }
  }
};

// States in which the peer can still send. CloseWait is left out because its FIN has arrived;
// pump_read then serves just what is queued.
bool may_read(TcpState s) {
  return s == TcpState::Established || s == TcpState::FinWait1 || s == TcpState::FinWait2;
}

// ---- the stream ----

class StreamCore : public std::enable_shared_from_this<StreamCore> {
 public:
  StreamCore(std::shared_ptr<KelmorTunnel> t, SocketHandle h, SocketAddr local, SocketAddr remote,
             asio::any_io_executor ex)
      : tunnel_(std::move(t)), handle_(h), local_(local), remote_(remote), ex_(std::move(ex)) {}

  asio::any_io_executor executor() const { return ex_; }

  // The operation fields have no lock of their own: wakers and cancellations post to ex_, and the
  // owner is expected to call from there too, with one read outstanding at a time. The completion
  // is posted, so the handler doesn't run inside this call.
  void start_read(const MutableBufferArray& b, IoHandler h) {
    if (closed_) return complete(std::move(h), asio::error::bad_descriptor, 0);
    // Has to end here, since pump_read takes zero bytes moved to mean that nothing has arrived and
    // would wait.
    if (b.total_size() == 0) return complete(std::move(h), {}, 0);
    const std::uint64_t id = ++next_id_;
    auto slot = asio::get_associated_cancellation_slot(h);
    read_.emplace(Op<MutableBufferArray>{b, std::move(h), id});
    if (slot.is_connected()) {
      slot.template emplace<Canceller>(weak_from_this(), id, true);
    }
    pump_read();
  }

  void start_write(const ConstBufferArray& b, IoHandler h) {
    if (closed_) return complete(std::move(h), asio::error::bad_descriptor, 0);
    if (b.total_size() == 0) return complete(std::move(h), {}, 0);
    const std::uint64_t id = ++next_id_;
    auto slot = asio::get_associated_cancellation_slot(h);
    write_.emplace(Op<ConstBufferArray>{b, std::move(h), id});
    if (slot.is_connected()) {
      slot.template emplace<Canceller>(weak_from_this(), id, false);
    }
    pump_write();
  }

  void shutdown() {
    Shared& s = tunnel_->shared();
    {
      std::lock_guard lock(s.stack_mutex);
      if (!s.stack.down) {
        NetStack& net = *s.stack.net;
        const TcpState before = net.tcp_state(handle_);
        net.tcp_close(handle_);
        // A changed state has to reach operations that already wait: a write that now finds
        // neither Established nor CloseWait ends with broken_pipe.
        if (net.tcp_state(handle_) != before) net.wake_both(handle_);
      }
    }
    s.notifier.notify();
  }

  // Takes effect once, so the wrapper and both destructors can all call it. Pending handlers get
  // operation_aborted, and dropping tunnel_ ends this stream's hold on the tunnel.
  void close() {
    if (closed_) return;
    closed_ = true;
    if (read_) complete(std::move(read_->handler), asio::error::operation_aborted, 0);
    if (write_) complete(std::move(write_->handler), asio::error::operation_aborted, 0);
    read_.reset();
    write_.reset();
    release(*tunnel_, handle_);
    tunnel_.reset();
  }

  // Gives the socket up: a half-open socket or one with unread bytes is
  // aborted, anything else closed; the drive task frees it later.
  static void release(KelmorTunnel& t, SocketHandle h) {
    Shared& s = t.shared();
    {
      std::lock_guard lock(s.stack_mutex);
      Stack& st = s.stack;
      NetStack& net = *st.net;
      if (!st.down) {
        const TcpState state = net.tcp_state(h);
        if (state == TcpState::SynSent || state == TcpState::SynReceived ||
            net.tcp_recv_queued(h) > 0) {
          net.tcp_abort(h);
          net.wake_both(h);
        } else {
          net.tcp_close(h);
          if (net.tcp_state(h) != state) net.wake_both(h);
        }
        if (auto it = st.tcp.find(h); it != st.tcp.end()) it->second.released = Clock::now();
      } else {
        // With the tunnel down, the socket and its entry are removed right here instead of being
        // marked as released for a later pass.
        net.remove(h);
        st.tcp.erase(h);
      }
    }
    s.notifier.notify();
  }

  ~StreamCore() { close(); }

 private:
  template <class Buffers>
  struct Op {
    Buffers buffers;
    IoHandler handler;
    std::uint64_t id = 0;
  };

  // Sits in the handler's cancellation slot. It holds the core weakly, so the slot doesn't keep a
  // finished stream alive, and posts the cancel so that the pending operation is touched on ex_.
  // The cancellation type makes no difference.
  struct Canceller {
    Canceller(std::weak_ptr<StreamCore> c, std::uint64_t i, bool r) : core(std::move(c)), id(i), read(r) {}
    void operator()(asio::cancellation_type_t) const {
      auto c = core.lock();
      if (!c) return;
      asio::post(c->ex_, [c, id = id, read = read] { c->cancel(id, read); });
    }
    std::weak_ptr<StreamCore> core;
    std::uint64_t id;
    bool read;
  };

  void cancel(std::uint64_t id, bool read) {
    if (read) {
      cancel_op(read_, id);
    } else {
      cancel_op(write_, id);
    }
  }

  template <class Pending>
  void cancel_op(Pending& op, std::uint64_t id) {
    if (!op.has_value()) return;
    auto& pending = *op;
    // A cancel can arrive after its operation has ended and another has started. If read 3
    // completed and read 5 is now pending, a late cancel for 3 finds 5 and leaves it alone.
    if (pending.id != id) return;
    // Zero is exact: an operation stays pending only while it has moved no bytes.
    complete(std::move(pending.handler), asio::error::operation_aborted, 0);
    op.reset();
  }

  void complete(IoHandler h, error_code ec, std::size_t n) {
    asio::post(ex_, asio::append(std::move(h), ec, n));
  }

  // The stack may call a waker with its mutex held, and the pump functions take that mutex, so the
  // waker just posts. The weak reference is locked on ex_, and a stream that has gone away by then
  // is skipped.
  Waker waker(bool read) {
    return [w = weak_from_this(), ex = ex_, read] {
      asio::post(ex, [w, read] {
        if (auto c = w.lock()) read ? c->pump_read() : c->pump_write();
      });
    };
  }

  void pump_read() {
    if (!read_ || closed_) return;
    Shared& s = tunnel_->shared();
    error_code ec;
    std::size_t n = 0;
    bool pending = false;
    {
      std::lock_guard lock(s.stack_mutex);
      NetStack& net = *s.stack.net;
      if (s.stack.down) {
        ec = code_of(s.stack.down->to_error());
      } else if (may_read(net.tcp_state(handle_)) || net.tcp_recv_queued(handle_) > 0) {
        // Queued bytes come before the end of the stream: with 3 bytes queued in CloseWait, a
        // large enough read returns all 3 and the next one gets eof.
        for (const auto& b : read_->buffers) {
          const std::size_t got =
              net.tcp_recv(handle_, std::span(static_cast<std::uint8_t*>(b.data()), b.size()));
          n += got;
          // A short count means the queue ran empty. With buffers of 4 and 8 bytes and 6 queued,
          // the passes take 4 and 2, and n is 6.
          if (got < b.size()) break;
        }
        if (n == 0) {
          // Registered under the same lock as the empty check, so bytes arriving right after it
          // still cause a wake-up. read_ stays set for the next pump.
          net.set_recv_waker(handle_, waker(true));
          pending = true;
        }
      } else if (net.tcp_fin_received(handle_)) {
        ec = asio::error::eof;
      } else {
        ec = make_error_code(ErrorKind::connection_reset);
      }
    }
    if (pending) return;
    if (n > 0) s.notifier.notify();
    complete(std::move(read_->handler), ec, n);
    read_.reset();
  }

  void pump_write() {
    if (!write_ || closed_) return;
    Shared& s = tunnel_->shared();
    error_code ec;
    std::size_t n = 0;
    bool pending = false;
    {
      std::lock_guard lock(s.stack_mutex);
      NetStack& net = *s.stack.net;
      const TcpState st = s.stack.down ? TcpState::Closed : net.tcp_state(handle_);
      if (s.stack.down) {
        ec = code_of(s.stack.down->to_error());
      } else if (st == TcpState::Established || st == TcpState::CloseWait) {
        // CloseWait can still send, as only the peer's direction has ended. A partial write is a
        // success: with buffers of 5 and 5 bytes and room for 7, the passes put 5 and 2, and the
        // handler is told 7.
        for (const auto& b : write_->buffers) {
          const std::size_t put = net.tcp_send(
              handle_, std::span(static_cast<const std::uint8_t*>(b.data()), b.size()));
          n += put;
          if (put < b.size()) break;
        }
        if (n == 0) {
          net.set_send_waker(handle_, waker(false));
          pending = true;
        }
      } else {
        ec = make_error_code(ErrorKind::broken_pipe);
      }
    }
    if (pending) return;
    if (n > 0) s.notifier.notify();
    complete(std::move(write_->handler), ec, n);
    write_.reset();
  }

  std::shared_ptr<KelmorTunnel> tunnel_;
  SocketHandle handle_;
  SocketAddr local_, remote_;
  asio::any_io_executor ex_;
  std::optional<Op<MutableBufferArray>> read_;
  std::optional<Op<ConstBufferArray>> write_;
  std::uint64_t next_id_ = 0;
  bool closed_ = false;
};

class KelmorStream final : public StreamInterface {
 public:
  explicit KelmorStream(std::shared_ptr<StreamCore> core) : core_(std::move(core)) {}
  // Closes explicitly because a posted wake-up or cancel may still hold the core for a moment, and
  // the socket shouldn't wait for that last reference.
  ~KelmorStream() override { core_->close(); }
  asio::any_io_executor get_executor() override { return core_->executor(); }
  void async_read_some(const MutableBufferArray& b, IoHandler h) override {
    core_->start_read(b, std::move(h));
  }
  void async_write_some(const ConstBufferArray& b, IoHandler h) override {
    core_->start_write(b, std::move(h));
  }
  void async_shutdown(ShutdownHandler h) override {
    // Reports success without waiting for the peer, and also when the tunnel is down.
    core_->shutdown();
    asio::post(core_->executor(), asio::append(std::move(h), error_code{}));
  }
  void close() noexcept override { core_->close(); }

 private:
  std::shared_ptr<StreamCore> core_;
};

// Call with the stack mutex held. Returns 0, which the formula below can't produce, when each try
// hit a port in use; as the tries are random, that can happen while free ports remain.
std::uint16_t pick_udp_port(const Stack& st) {
  for (std::size_t i = 0; i < tunnel_limits::kMaxPorts; ++i) {
    // The shift leaves 14 bits, 0 to 16383, on top of 0xC000 (49152), so ports run from 49152 to
    // 65535. A random value of 0x00040000 shifts to 1 and gives port 49153.
    const auto p = static_cast<std::uint16_t>(0xC000 | (random_u32() >> 18));
    bool used = false;
    for (const auto& [h, port] : st.udp) used = used || port == p;
    if (!used) return p;
  }
  return 0;
}

}  // namespace

// Both arguments are references used across suspensions, so the caller has to keep them alive
// until the result is there.
asio::awaitable<Result<Endpoint4>> resolve_v4(const Dial& dial, const Address& target) {
  if (const SocketAddr* s = target.as_socket()) {
    if (s->is_ipv6()) {
      co_return Error(ErrorKind::unsupported,
                      "kelmor: tunnel is IPv4-only, cannot reach " + s->to_string());
    }
    co_return Endpoint4{s->v4_bytes(), s->port()};
  }
  const Address::Domain& d = *target.as_domain();
  if (dial.has_context()) {
    auto r = co_await dial.resolver->resolve_remote(target);
    if (!r) co_return r.error();
    if (!r->is_ipv4()) co_return Error(ErrorKind::other, "kelmor: no IPv4 address for " + d.name);
    co_return Endpoint4{r->v4_bytes(), d.port};
  }
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(d.name, std::to_string(d.port),
                                                       asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error::from_code(ec);
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) {
      co_return Endpoint4{r.endpoint().address().to_v4().to_bytes(), d.port};
    }
  }
  co_return Error(ErrorKind::other, "kelmor: no IPv4 address for " + d.name);
}

asio::awaitable<Result<KelmorStreamConnect>> connect_stream(std::shared_ptr<KelmorTunnel> tunnel,
                                                            Endpoint4 target) {
  Shared& s = tunnel->shared();
  Stack::Opened o;
  {
    std::lock_guard lock(s.stack_mutex);
    auto r = s.stack.open(target);
    if (!r) co_return r.error();
    o = *r;
  }
  s.notifier.notify();
  const auto ex = co_await asio::this_coro::executor;
  const SocketAddr remote = target.to_socket_addr();
  // From here the core owns the handle, so an early exit, even the coroutine being destroyed,
  // releases the socket.
  auto core = std::make_shared<StreamCore>(tunnel, o.handle,
                                           SocketAddr::v4(o.local_ip, o.local_port), remote, ex);
  auto wake = std::make_shared<WakeState>(ex);
  const auto deadline = Clock::now() + stream_limits::kConnect;
  for (;;) {
    std::optional<Error> failed;
    bool connected = false;
    {
      std::lock_guard lock(s.stack_mutex);
      if (s.stack.down) {
        failed = s.stack.down->to_error();
      } else {
        const TcpState st = s.stack.net->tcp_state(o.handle);
        if (st == TcpState::SynSent || st == TcpState::SynReceived) {
          s.stack.net->set_send_waker(o.handle, WakeState::waker_of(wake));
        } else if (st == TcpState::Established || st == TcpState::CloseWait) {
          // CloseWait counts as connected: the handshake is done and the peer has already sent its
          // FIN, but queued data can still be read.
          connected = true;
        } else {
          failed = Error(ErrorKind::connection_refused,
                         "kelmor: connect to " + remote.to_string() + " failed (tcp state " +
                             std::string(tcp_state_name(st)) + ")");
        }
      }
    }
    if (connected) break;
    // Checked after the state, so a handshake found complete once the deadline has passed still
    // succeeds.
    if (!failed && Clock::now() >= deadline) {
      failed = Error(ErrorKind::timed_out, "kelmor: connect to " + remote.to_string() + " timed out");
    }
    if (failed) {
      core->close();
      co_return *failed;
    }
    co_await wake->wait_until(deadline);
  }
  KelmorStreamConnect out{AnyStream(std::make_unique<KelmorStream>(core)),
                          SocketAddr::v4(o.local_ip, o.local_port)};
  co_return out;
}

// ---- datagrams ----

Result<std::unique_ptr<KelmorDatagram>> KelmorDatagram::bind(std::shared_ptr<KelmorTunnel> tunnel,
                                                             Endpoint4 peer) {
  Shared& s = tunnel->shared();
  // Held from the port choice to the table entry, so two binds can't settle on the same port.
  std::lock_guard lock(s.stack_mutex);
  Stack& st = s.stack;
  if (st.down) return st.down->to_error();
  const std::uint16_t port = pick_udp_port(st);
  if (port == 0) return Error(ErrorKind::addr_in_use, "kelmor: no free local UDP port");
  auto h = st.net->udp_bind(port);
  if (!h) return Error(ErrorKind::other, "kelmor: cannot bind UDP port: " + h.error().reason);
  st.udp.emplace(*h, port);
  st.idle_mark.reset();
  return std::make_unique<KelmorDatagram>(std::move(tunnel), *h, port, peer);
}

KelmorDatagram::~KelmorDatagram() {
  if (!tunnel_) return;
  Shared& s = tunnel_->shared();
  std::lock_guard lock(s.stack_mutex);
  s.stack.net->udp_close(handle_);
  s.stack.net->remove(handle_);
  s.stack.udp.erase(handle_);
}

// Takes the stack mutex itself, so the caller must not hold it. The size is checked first: 16357
// bytes give invalid_input whatever the tunnel's state.
Result<std::size_t> KelmorDatagram::send_locked(std::span<const std::uint8_t> data, Endpoint4 to,
                                                Waker waker) {
  if (data.size() > stream_limits::kMaxDatagram) {
    return Error(ErrorKind::invalid_input, "kelmor: " + std::to_string(data.size()) +
                                               "-byte datagram exceeds the tunnel's " +
                                               std::to_string(stream_limits::kMaxDatagram) +
                                               "-byte limit");
  }
  Shared& s = tunnel_->shared();
  {
    std::lock_guard lock(s.stack_mutex);
    if (s.stack.down) return s.stack.down->to_error();
    if (to.ip == Ipv4{} || to.port == 0 || port_ == 0) {
      return Error(ErrorKind::invalid_input,
                   "kelmor: cannot send to " + to.to_socket_addr().to_string());
    }
    if (!s.stack.net->udp_can_send(handle_, data.size()) ||
        !s.stack.net->udp_send(handle_, data, to)) {
      if (waker) s.stack.net->set_send_waker(handle_, std::move(waker));
      return Error(ErrorKind::would_block);
    }
  }
  s.notifier.notify();
  return data.size();
}

// Three outcomes: an empty optional means wait for the waker, an error ends the attempt, and a
// value holds the length and the sender.
std::optional<Result<std::pair<std::size_t, Endpoint4>>> KelmorDatagram::poll_recv_from(
    std::span<std::uint8_t> out, Waker waker) {
  Shared& s = tunnel_->shared();
  std::lock_guard lock(s.stack_mutex);
  if (s.stack.down) return Result<std::pair<std::size_t, Endpoint4>>(s.stack.down->to_error());
  const auto next = s.stack.net->udp_peek(handle_);
  if (!next) {
    s.stack.net->set_recv_waker(handle_, std::move(waker));
    return std::nullopt;
  }
  // An oversize datagram is reported as an error, not cut short: 1200 bytes fail with a 512-byte
  // buffer, while exactly 512 fit.
  if (next->first > out.size()) {
    (void)s.stack.net->udp_recv(handle_, {});
    return Result<std::pair<std::size_t, Endpoint4>>(
        Error(ErrorKind::invalid_input, "kelmor: receive buffer smaller than the datagram"));
  }
  const std::size_t n = s.stack.net->udp_recv(handle_, out);
  return Result<std::pair<std::size_t, Endpoint4>>(std::make_pair(n, next->second));
}

// Ready promises 3000 bytes of room, not the full datagram size, so sending 16356 bytes can still
// end in would_block afterwards.
std::optional<Result<void>> KelmorDatagram::poll_writable(Waker waker) {
  Shared& s = tunnel_->shared();
  std::lock_guard lock(s.stack_mutex);
  if (s.stack.down) return Result<void>(s.stack.down->to_error());
  if (!s.stack.net->udp_can_send(handle_, stream_limits::kWritableRoom)) {
    s.stack.net->set_send_waker(handle_, std::move(waker));
    return std::nullopt;
  }
  return Result<void>();
}

asio::awaitable<Result<std::size_t>> KelmorDatagram::send(std::span<const std::uint8_t> data) {
  auto wake = std::make_shared<WakeState>(co_await asio::this_coro::executor);
  // The drive task drains the send buffer on its next pass; the limit only
  // guards against a wake-up that never comes.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  for (;;) {
    auto r = send_locked(data, peer_, WakeState::waker_of(wake));
    if (r || r.error().kind() != ErrorKind::would_block) co_return r;
    // The try comes before this check, so room found at the deadline is still used.
    if (Clock::now() >= deadline) co_return Error(ErrorKind::timed_out, "kelmor: datagram send timed out");
    co_await wake->wait_until(deadline);
  }
}

asio::awaitable<Result<std::size_t>> KelmorDatagram::recv(std::span<std::uint8_t> buffer) {
  auto wake = std::make_shared<WakeState>(co_await asio::this_coro::executor);
  for (;;) {
    auto r = poll_recv_from(buffer, WakeState::waker_of(wake));
    if (!r) {
      // Not a limit on the receive: after 60 seconds without a wake-up the queue is just polled
      // again.
      co_await wake->wait_until(Clock::now() + std::chrono::seconds(60));
      continue;
    }
    if (!*r) co_return r->error();
    // After a datagram from another sender the loop polls again at once, and the next one reuses
    // the buffer.
    if ((*r)->second == peer_) co_return (*r)->first;
  }
}

// ---- the leaf dial ----

asio::awaitable<Result<LeafStream>> TunnelConnector::dial_to(const KelmorLeaf& leaf,
                                                             const Address& target) {
  auto to = co_await resolve_v4(dial_, target);
  if (!to) co_return to.error();
  const Params params = Params::from(leaf);
  // Two attempts at most. If attempt 0 fails and its tunnel has died, attempt 1 acquires a tunnel
  // again; a failure on a live tunnel, such as a refused connection, is returned at once.
  for (int attempt = 0;; ++attempt) {
    auto t = co_await registry::acquire(params, dial_);
    if (!t) co_return t.error();
    auto tunnel = *t;
    auto s = co_await connect_stream(tunnel, *to);
    if (s) co_return LeafStream::kelmor(std::move(s->stream), s->local);
    if (attempt == 1 || tunnel->is_alive()) co_return s.error();
  }
}

asio::awaitable<Result<std::unique_ptr<KelmorDatagram>>> TunnelConnector::bind_datagram(
    const KelmorLeaf& leaf, const Address& target) {
  auto to = co_await resolve_v4(dial_, target);
  if (!to) co_return to.error();
  const Params params = Params::from(leaf);
  for (int attempt = 0;; ++attempt) {
    auto t = co_await registry::acquire(params, dial_);
    if (!t) co_return t.error();
    auto tunnel = *t;
    auto d = KelmorDatagram::bind(tunnel, *to);
    // Same rule as in dial_to: running out of ports on a live tunnel is not retried.
    if (d || attempt == 1 || tunnel->is_alive()) co_return d;
  }
}

asio::awaitable<Result<LeafDatagram>> TunnelConnector::connect_udp(const KelmorLeaf& leaf,
                                                                   const Address& target) {
  auto d = co_await bind_datagram(leaf, target);
  if (!d) co_return d.error();
  co_return LeafDatagram::kelmor(std::move(*d));
}

}  // namespace zorvik::kelmor
