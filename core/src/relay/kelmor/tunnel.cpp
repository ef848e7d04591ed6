/*
 * Carries IPv4 traffic between a user-space stack and a gateway over one UDP link, from login to
 * teardown. KelmorTunnel::open logs in, builds the stack and spawns drive(). Each pass of that
 * loop polls the stack under the mutex, sends what the stack queued, then waits for a datagram, a
 * deadline or a wake-up, and queues received packets for the next poll. A two-second tick handles
 * idling, echoes and silence, and a lost session is replaced in place by relogin(). Whoever ends
 * the tunnel goes through Stack::take_down, whose stored reason makes the loop finish and later
 * opens fail.
 */
#include "relay/kelmor/tunnel.hpp"

#include "common/crypto/random.hpp"
#include "common/log.hpp"
#include "relay/kelmor/lwip_stack.hpp"
#include "relay/kelmor/registry.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>

namespace zorvik::kelmor {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace tunnel_limits;

// Boost.System's result finds this by argument-dependent lookup when value() is called on a result
// that holds a StackError, so it has to stay in the error type's namespace.
void throw_exception_from_error(const StackError& e, const boost::source_location&) {
  throw std::runtime_error("kelmor stack: " + e.reason);
}

std::string_view tcp_state_name(TcpState s) noexcept {
  switch (s) {
    case TcpState::Closed: return "CLOSED";
    case TcpState::Listen: return "LISTEN";
    case TcpState::SynSent: return "SYN-SENT";
    case TcpState::SynReceived: return "SYN-RECEIVED";
    case TcpState::Established: return "ESTABLISHED";
    case TcpState::FinWait1: return "FIN-WAIT-1";
    case TcpState::FinWait2: return "FIN-WAIT-2";
    case TcpState::CloseWait: return "CLOSE-WAIT";
    case TcpState::Closing: return "CLOSING";
    case TcpState::LastAck: return "LAST-ACK";
    case TcpState::TimeWait: return "TIME-WAIT";
  }
  // The switch has no default, so compilers can warn about an enumerator left out; a value outside
  // the enum ends up here.
  return "CLOSED";
}

namespace {

std::mutex g_factory_mutex;
StackFactory g_factory;

// Each thread has its own generator, so drawing needs no lock. It is seeded once from the crypto
// source on the thread's first call.
std::uint32_t random_u32() {
  thread_local std::mt19937 rng = [] {
    std::uint32_t seed = 0;
    crypto::random_bytes(std::span(reinterpret_cast<std::uint8_t*>(&seed), sizeof seed));
    return std::mt19937(seed);
  }();
  return rng();
}

// Clamped at zero: a `then` later than `now` counts as no age at all, so it can't trip the timeout
// checks built on this.
Clock::duration since(Clock::time_point then, Clock::time_point now) {
  return now > then ? now - then : Clock::duration::zero();
}

// Least significant byte first: v = 0x0102 with n = 4 appends 02 01 00 00. n may be at most 8,
// because a shift by 64 bits or more is undefined.
void put_le(crypto::Bytes& b, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

crypto::Bytes close_of(const TunnelLogin& l) {
  return wire::control_packet(wire::kClose, method_wire(l.cipher->method()), l.session, {});
}

// as_tuple turns a failed or cancelled wait into a value that is ignored here, so the pause then
// just ends early.
asio::awaitable<void> pause(Clock::duration d) {
  Timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

void set_stack_factory(StackFactory factory) {
  std::lock_guard lock(g_factory_mutex);
  g_factory = std::move(factory);
}

StackFactory stack_factory() {
  std::lock_guard lock(g_factory_mutex);
  // An empty factory means the lwIP stack, so callers get something callable. The result is a
  // copy, which lets them run it after the lock is gone.
  if (!g_factory) return make_lwip_stack;
  return g_factory;
}

std::string TunnelDown::display() const {
  switch (kind) {
    case Kind::Idle: return "kelmor: tunnel closed after idling";
    case Kind::Shutdown: return "kelmor: tunnel shut down";
    case Kind::LoginFailed: return text ? *text : std::string();
  }
  return {};
}

// ---- Stack ----

Result<Stack::Opened> Stack::open(Endpoint4 target) {
  // The caller must hold the stack mutex, since this reads and changes the tables and the stack. A
  // tunnel that is down refuses with its stored reason.
  if (down) return down->to_error();
  // A port is taken when a socket of the table has it, or when the stack
  // still holds it for a connection the table has let go (lwIP keeps a
  // closed connection's port through TIME-WAIT): either way, draw again.
  for (std::size_t i = 0; i < kMaxPorts; ++i) {
    // The shift leaves 14 random bits (0 to 16383), and the OR puts them into the dynamic port
    // range 49152 to 65535. A draw of 0xFFFFFFFF gives 0x3FFF, hence port 65535.
    const auto port = static_cast<std::uint16_t>(0xC000 | (random_u32() >> 18));
    const bool used = std::any_of(tcp.begin(), tcp.end(),
                                  [port](const auto& e) { return e.second.local_port == port; });
    if (used) continue;
    auto h = net->tcp_connect(Endpoint4{login.tunnel_ip, port}, target);
    if (!h && h.error().port_in_use) continue;
    // Any failure other than a taken port ends the attempt at once, as another port would not cure
    // it.
    if (!h) {
      return Error(ErrorKind::other, "kelmor: connect to " + target.to_socket_addr().to_string() +
                                         ": " + h.error().reason);
    }
    tcp.emplace(*h, Conn{std::nullopt, port});
    // Clearing the mark in the same locked section as the insert keeps the tick in drive() from
    // ending the tunnel as idle before its next poll sees the new socket.
    idle_mark.reset();
    return Opened{*h, login.tunnel_ip, port};
  }
  // Reached after 64 taken draws, so it means no port was found by chance, not that the whole
  // range was searched.
  return Error(ErrorKind::addr_in_use, "kelmor: no free local port");
}

void Stack::deliver(crypto::Bytes packet) {
  if (packet.size() < 20 || (packet[0] >> 4) != 4) return;
  // The total length is big-endian: bytes 05 DC give 1500. It may be smaller than the buffer, in
  // which case the extra bytes are not part of the packet; that is why the length is queued beside
  // the bytes below.
  const std::size_t total = (std::size_t{packet[2]} << 8) | packet[3];
  if (total > packet.size() || total < 20) return;
  // Only packets for this tunnel's address reach the stack: a shared stack
  // must never take another tunnel's traffic or the host's.
  if (std::memcmp(packet.data() + 16, login.tunnel_ip.data(), 4) != 0) {
    // Counted, and logged at the 1st, 2nd, 4th, 8th... so a flood costs
    // no more than a few lines.
    const std::uint64_t n = ++foreign_dropped;
    if ((n & (n - 1)) == 0) {
      const Ipv4 dst{packet[16], packet[17], packet[18], packet[19]};
      log::info(log::Category::core,
                "kelmor: dropped a packet for " + asio::ip::address_v4(dst).to_string() +
                    " (tunnel address " + asio::ip::address_v4(login.tunnel_ip).to_string() +
                    "), " + std::to_string(n) + " so far");
    }
    return;
  }
  // A full queue drops the newcomer, which bounds memory. IP permits loss, and TCP will
  // retransmit.
  if (device.rx.size() >= QueueDevice::kMaxReceiveQueue) return;
  device.rx.push_back({std::move(packet), total});
}

std::optional<std::pair<std::shared_ptr<UdpLink>, crypto::Bytes>> Stack::take_down(
    TunnelDown reason) {
  // The caller must hold the stack mutex. A second call changes nothing and returns nothing, so
  // the first reason stands and a session's CLOSE is handed out once.
  if (down) return std::nullopt;
  down = std::move(reason);
  for (auto& [h, conn] : tcp) {
    // Aborting comes before waking, so that a woken reader or writer finds the connection already
    // ended.
    net->tcp_abort(h);
    net->wake_both(h);
  }
  for (auto& [h, port] : udp) net->udp_close(h);
  for (auto it = tcp.begin(); it != tcp.end();) {
    // Only entries already marked released are removed. The others stay in the table, aborted, so
    // their handles still refer to a socket.
    if (it->second.released) {
      net->remove(it->first);
      it = tcp.erase(it);
    } else {
      ++it;
    }
  }
  return std::make_pair(login.link, close_of(login));
}

// ---- Notifier ----

void Notifier::notify() {
  // The flag is set before the post. If the drive task is busy, the cancel finds no wait to end,
  // but the flag makes its next take() return true. The cancel is posted because an Asio timer
  // must not be touched from several threads at once.
  state_->pending.store(true);
  asio::post(state_->strand, [state = state_] { state->timer.cancel(); });
}

// ---- Shared ----

Shared::Shared(Params p, Dial dial, TunnelLogin login, std::unique_ptr<NetStack> net,
               asio::any_io_executor strand)
    : params(std::move(p)), start(Clock::now()), notifier(strand), dial_(std::move(dial)) {
  stack.net = std::move(net);
  stack.device.mtu = QueueDevice::device_mtu(login.mtu);
  // A new tunnel counts as idle from its start, so one that never gets a socket ends at the first
  // tick after 120 seconds.
  stack.idle_mark = start;
  // login.mtu is read before this move; from here on the login is reached through stack.login.
  stack.login = std::move(login);
  stack.net->set_interface(stack.login.tunnel_ip, stack.login.route_gateway);
  stack.net->set_wake(notifier.waker());
}

std::uint64_t Shared::now_us() const noexcept {
  const auto d = since(start, Clock::now());
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

// Takes the stack down, then clears the dial, which stops a login_retiring() loop before its next
// attempt. The CLOSE is sent after both locks are released, so no lock is held during socket work.
void Shared::kill(TunnelDown reason) {
  std::optional<std::pair<std::shared_ptr<UdpLink>, crypto::Bytes>> close;
  {
    std::lock_guard lock(stack_mutex);
    close = stack.take_down(std::move(reason));
  }
  {
    std::lock_guard lock(dial_mutex_);
    dial_.reset();
  }
  if (close) close->first->send_now(close->second);
}

void Shared::refresh_dial(const Dial& dial) {
  if (!dial.has_context()) return;
  std::lock_guard lock(dial_mutex_);
  // Replaces a dial but does not restore one: once kill() has cleared it, a late refresh must not
  // let a dead tunnel log in again.
  if (dial_) dial_ = dial;
}

bool Shared::dial_present() {
  std::lock_guard lock(dial_mutex_);
  return dial_.has_value();
}

asio::awaitable<std::variant<TunnelLogin, TunnelDown>> Shared::login_retiring(
    const Retiring* retiring) {
  const auto started = Clock::now();
  for (;;) {
    std::optional<Dial> dial;
    {
      std::lock_guard lock(dial_mutex_);
      // Copied afresh for each attempt, so a refreshed dial is used on the next try and the lock
      // is not held across the co_await.
      dial = dial_;
    }
    if (!dial) co_return TunnelDown::shutdown();
    auto r = co_await login(params, *dial, retiring);
    if (r) co_return std::move(*r);
    // A refusal is final and is not retried; other errors are, while the budget lasts.
    if (r.error().kind() == ErrorKind::permission_denied) co_return TunnelDown::login_failed(r.error());
    // Gives up when the time spent plus one more attempt's full deadline would reach 60 seconds,
    // rather than starting an attempt that could overrun the budget.
    if (since(started, Clock::now()) + login_limits::kDeadline >= kReloginBudget) {
      co_return TunnelDown::login_failed(r.error());
    }
    co_await pause(kReloginPause);
  }
}

bool valid_ipv4(std::span<const std::uint8_t> p) noexcept {
  if (p.empty() || (p[0] >> 4) != 4) return false;
  // The low nibble counts 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes. The result is
  // a multiple of four, so the checksum loop below can read bytes in pairs without passing the
  // header's end.
  const std::size_t ihl = static_cast<std::size_t>(p[0] & 0x0F) * 4;
  if (ihl < 20 || ihl > p.size()) return false;
  const std::size_t total = (std::size_t{p[2]} << 8) | p[3];
  if (total < ihl || total > p.size()) return false;
  // One's-complement sum over the header, its checksum field included. Carries are folded back
  // into the low 16 bits, and an intact header gives 0xFFFF: a raw sum of 0x2FFFD folds to 0xFFFD
  // + 2 = 0xFFFF.
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < ihl; i += 2) sum += (std::uint32_t{p[i]} << 8) | p[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum == 0xFFFF;
}

std::optional<crypto::Bytes> fragment_plaintext(crypto::Bytes joined, const DataCipher& cipher) {
  // The plain check has to come first, because open_in_place overwrites the bytes it is given.
  if (valid_ipv4(joined)) return joined;
  if (!cipher.open_in_place(joined)) return std::nullopt;
  if (valid_ipv4(joined)) return joined;
  return std::nullopt;
}

bool Shared::on_datagram(std::span<const std::uint8_t> datagram, const TaskView& view,
                         Echo& echo) {
  const auto parsed = wire::parse(datagram);
  if (!parsed) return false;
  const auto now = Clock::now();
  return std::visit(
      [&](const auto& p) -> bool {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, wire::EchoReply>) {
          // Packets of another session, such as late ones from before a relogin, must not touch
          // this session's figures.
          if (p.session != view.session) return false;
          const std::uint64_t now_u = now_us();
          // The timestamp is compared with now_us(), the same clock drive() writes into each echo.
          // One ahead of the clock gives 0 instead of wrapping, and the result is capped to fit 32
          // bits.
          const std::uint64_t rtt64 = now_u > p.timestamp ? now_u - p.timestamp : 0;
          const auto rtt = static_cast<std::uint32_t>(std::min<std::uint64_t>(rtt64, 0xFFFFFFFFu));
          echo.last_rtt = rtt;
          // The minimum starts at kNoRtt, 5000000 microseconds, so round trips longer than five
          // seconds leave it unchanged.
          echo.min_rtt = std::min(echo.min_rtt, rtt);
          echo.max_rtt = std::max(echo.max_rtt, rtt);
          echo.unanswered = 0;
          echo.last_received = now;
          return false;
        } else if constexpr (std::is_same_v<T, wire::Close>) {
          // The gateway closing the current session is the one case that asks for a relogin; a
          // CLOSE for another session is ignored.
          return p.session == view.session;
        } else if constexpr (std::is_same_v<T, wire::Data>) {
          if (p.session != view.session) return false;
          echo.last_received = now;
          crypto::Bytes packet(p.payload.begin(), p.payload.end());
          // Deciphering happens before the mutex is taken, so streams on other threads aren't held
          // up by it.
          if (p.sealed && !view.cipher->open_in_place(packet)) return false;
          std::lock_guard lock(stack_mutex);
          stack.deliver(std::move(packet));
          return false;
        } else if constexpr (std::is_same_v<T, wire::Fragment>) {
          if (p.session != view.session) return false;
          std::lock_guard lock(stack_mutex);
          auto& list = stack.fragments;
          // Stale halves go first, so a reused id can't be joined with a half that is 200
          // milliseconds old or older.
          std::erase_if(list, [&](const PendingFragment& f) {
            return since(f.arrival, now) >= kFragmentLife;
          });
          const auto same = std::find_if(list.begin(), list.end(),
                                         [&](const PendingFragment& f) { return f.id == p.id; });
          if (same != list.end()) {
            // The stored half is moved out before its slot is filled from the back, which removes
            // it without shifting the rest. The list's order is therefore not kept.
            PendingFragment stored = std::move(*same);
            *same = std::move(list.back());
            list.pop_back();
            crypto::Bytes joined;
            joined.reserve(stored.payload.size() + p.payload.size());
            // The stored half may be either one, since datagrams can arrive in any order. Half 0
            // goes in front.
            if (stored.half == 0) {
              joined = std::move(stored.payload);
              joined.insert(joined.end(), p.payload.begin(), p.payload.end());
            } else {
              joined.assign(p.payload.begin(), p.payload.end());
              joined.insert(joined.end(), stored.payload.begin(), stored.payload.end());
            }
            if (auto packet = fragment_plaintext(std::move(joined), *view.cipher)) {
              stack.deliver(std::move(*packet));
            }
          } else {
            // At 16 waiting halves the front entry gives way, so halves whose partner is lost
            // can't pile up.
            if (list.size() >= kMaxFragments) list.erase(list.begin());
            list.push_back({crypto::Bytes(p.payload.begin(), p.payload.end()), now, p.id, p.half});
          }
          return false;
        } else {
          return false;
        }
      },
      *parsed);
}

asio::awaitable<std::optional<TunnelDown>> Shared::relogin(Echo& echo) {
  // Works on a copy because the mutex can't be held across the awaits below. Streams may go on
  // using the stack meanwhile, and kill() may run.
  TunnelLogin current;
  {
    std::lock_guard lock(stack_mutex);
    current = stack.login;
  }
  // Lives in this coroutine's frame, so the pointer given to login_retiring() stays valid until
  // that await returns.
  Retiring retiring{current.link, close_of(current)};
  current.link->send_now(retiring.close_packet);
  auto r = co_await login_retiring(&retiring);
  if (auto* d = std::get_if<TunnelDown>(&r)) co_return *d;
  TunnelLogin fresh = std::move(std::get<TunnelLogin>(r));
  if (fresh.tunnel_ip != current.tunnel_ip) {
    bool has_conns = false;
    {
      std::lock_guard lock(stack_mutex);
      has_conns = !stack.tcp.empty();
    }
    if (has_conns) {
      // Existing connections are bound to the old address: give the gateway
      // one more chance to hand it back.
      Retiring again{fresh.link, close_of(fresh)};
      (void)co_await fresh.link->socket.async_send(asio::buffer(again.close_packet),
                                                   asio::as_tuple(asio::use_awaitable));
      auto second = co_await login_retiring(&again);
      if (auto* d = std::get_if<TunnelDown>(&second)) co_return *d;
      fresh = std::move(std::get<TunnelLogin>(second));
    }
  }
  {
    std::lock_guard lock(stack_mutex);
    // The tunnel may have been taken down during the login; the stored reason then wins and the
    // fresh login is not installed.
    if (stack.down) co_return *stack.down;
    // With address and gateway unchanged, open connections carry on under the new session.
    // Otherwise they are aborted and woken before the interface changes.
    if (fresh.tunnel_ip != stack.login.tunnel_ip ||
        fresh.route_gateway != stack.login.route_gateway) {
      for (auto& [h, conn] : stack.tcp) {
        stack.net->tcp_abort(h);
        stack.net->wake_both(h);
      }
      stack.net->set_interface(fresh.tunnel_ip, fresh.route_gateway);
    }
    stack.login = std::move(fresh);
  }
  // Restarts the silence clock as well as the round-trip figures; with the old last_received, the
  // next tick could ask for another relogin straight away.
  echo = Echo{Clock::now()};
  co_return std::nullopt;
}

void Shared::end_task(const TunnelDown& reason) {
  // The order matters: the tunnel is down before finished() reports true, and the registry is
  // swept after both. The release store pairs with the acquire load in finished().
  kill(reason);
  finished_.store(true, std::memory_order_release);
  registry::sweep();
}

asio::awaitable<void> Shared::drive() {
  // Keeps this object alive across every suspension, even after the owning KelmorTunnel is
  // destroyed.
  auto self = shared_from_this();
  Echo echo{start};
  std::vector<std::uint8_t> buf(kRecvBuffer);
  auto next_tick = start + kTick;
  std::optional<TunnelDown> ending;
  std::vector<crypto::Bytes> out;
  while (!ending) {
    const auto now = Clock::now();
    const std::uint64_t now_u = now_us();
    TaskView view;
    Clock::duration wait = kDefaultWait;
    {
      // No co_await may happen inside this block: the coroutine would suspend with the mutex
      // locked.
      std::lock_guard lock(stack_mutex);
      if (stack.down) {
        ending = *stack.down;
        break;
      }
      stack.net->poll(now_u, stack.device);
      for (auto it = stack.tcp.begin(); it != stack.tcp.end();) {
        auto& [h, conn] = *it;
        if (conn.released) {
          const TcpState st = stack.net->tcp_state(h);
          if (st == TcpState::Closed || st == TcpState::TimeWait) {
            stack.net->remove(h);
            it = stack.tcp.erase(it);
            continue;
          }
          // A released connection gets 30 seconds to finish closing in order. After that it is
          // aborted, and a later pass removes it once its state reads Closed.
          if (since(*conn.released, now) > kReleasedGrace) {
            stack.net->tcp_abort(h);
            stack.net->wake_both(h);
          }
        }
        ++it;
      }
      if (stack.tcp.empty() && stack.udp.empty()) {
        // Set once, when both tables are first seen empty, and then left alone, so it measures the
        // whole idle stretch. A released connection still in the table counts as use.
        if (!stack.idle_mark) stack.idle_mark = now;
      } else {
        stack.idle_mark.reset();
      }
      // Link, cipher and session are copied together, so everything sent after the lock is
      // released matches one login. The copy stays current for the pass, as only relogin() at its
      // end replaces the login.
      view = TaskView{stack.login.link, stack.login.cipher, stack.login.session};
      const std::uint8_t method = method_wire(view.cipher->method());
      const std::uint8_t type = view.cipher->method() == Method::None ? wire::kDataPlain
                                                                      : wire::kDataSealed;
      for (crypto::Bytes& ip : stack.device.tx) {
        crypto::Bytes pkt;
        pkt.reserve(ip.size() + 24);
        pkt.push_back(type);
        pkt.push_back(method);
        pkt.insert(pkt.end(), view.session.begin(), view.session.end());
        pkt.insert(pkt.end(), ip.begin(), ip.end());
        // Sealing starts after the type, method and session bytes, which a receiver needs to read
        // before it can pick the key.
        view.cipher->seal_in_place(pkt, wire::kHeadLen);
        out.push_back(std::move(pkt));
      }
      stack.device.tx.clear();
      if (auto d = stack.net->poll_delay(now_u)) wait = std::chrono::microseconds(*d);
    }
    for (const crypto::Bytes& pkt : out) {
      auto [ec, n] = co_await view.link->socket.async_send(asio::buffer(pkt),
                                                           asio::as_tuple(asio::use_awaitable));
      // A send error drops the rest of this batch, since `out` is cleared below; for the tunnelled
      // traffic that is ordinary packet loss.
      if (ec) break;
    }
    out.clear();

    bool relogin_wanted = false;
    // Datagrams already queued on the link, taken without waiting.
    const auto drain = [&] {
      boost::system::error_code nb;
      view.link->socket.non_blocking(true, nb);
      // Capped at 64 datagrams, so a steady inflow can't hold back polling and sending. It also
      // stops at a relogin request, as the view is about to be outdated.
      for (int i = 0; i < kBurst && !relogin_wanted; ++i) {
        boost::system::error_code rec;
        const std::size_t m = view.link->socket.receive(asio::buffer(buf), 0, rec);
        if (rec) break;
        relogin_wanted = on_datagram(std::span(buf.data(), m), view, echo);
      }
    };
    if (notifier.take() || wait <= Clock::duration::zero()) {
      // Something else is due at once; the link is still read, so that a busy
      // sender never starves the receive side.
      drain();
    } else {
      // Sleeps until the stack's next deadline or the next tick, whichever is sooner: with a stack
      // delay of 2 seconds and a tick due in 300 milliseconds, it wakes after 300.
      notifier.timer().expires_at(std::min(Clock::now() + wait, next_tick));
      // The first operation to complete cancels the other. as_tuple is needed for wake-ups: a
      // timer cancelled by the notifier then completes with a value and wins, while an exception
      // would count as a failure and leave the receive waiting.
      auto r = co_await (view.link->socket.async_receive(asio::buffer(buf),
                                                          asio::as_tuple(asio::use_awaitable)) ||
                         notifier.timer().async_wait(asio::as_tuple(asio::use_awaitable)));
      if (r.index() == 0) {
        auto [ec, n] = std::get<0>(r);
        if (ec) {
          // Without this pause, a socket that keeps failing would make the loop spin.
          co_await pause(kRecvErrorPause);
        } else {
          relogin_wanted = on_datagram(std::span(buf.data(), n), view, echo);
          drain();
        }
      }
    }

    const auto t = Clock::now();
    if (!relogin_wanted && t >= next_tick) {
      // Counted from now rather than from the missed deadline, so a late pass isn't followed by a
      // burst of ticks.
      next_tick = t + kTick;
      std::optional<std::pair<std::shared_ptr<UdpLink>, crypto::Bytes>> close;
      {
        std::lock_guard lock(stack_mutex);
        // The check and the take-down share one lock, so no socket can be opened between them.
        if (stack.idle_mark && since(*stack.idle_mark, t) >= kIdle) {
          close = stack.take_down(TunnelDown::idle());
          ending = stack.down;
        }
      }
      if (ending) {
        {
          std::lock_guard lock(dial_mutex_);
          dial_.reset();
        }
        if (close) close->first->send_now(close->second);
        break;
      }
      if (since(echo.last_received, t) <= kSilence) {
        crypto::Bytes body;
        body.reserve(20);
        // The body is 8 + 4 + 4 + 4 = 20 bytes: the send time, then the last, smallest and largest
        // round trip.
        put_le(body, now_us(), 8);
        put_le(body, echo.last_rtt, 4);
        put_le(body, echo.min_rtt, 4);
        put_le(body, echo.max_rtt, 4);
        const auto pkt = wire::control_packet(wire::kEcho, method_wire(view.cipher->method()),
                                              view.session, body);
        (void)co_await view.link->socket.async_send(asio::buffer(pkt),
                                                    asio::as_tuple(asio::use_awaitable));
        // From the third echo in a row without a reply, the figures return to their starting
        // values, so later echoes don't report outdated times. A reply resets the count.
        if (++echo.unanswered >= 3) {
          echo.last_rtt = 0;
          echo.min_rtt = kNoRtt;
          echo.max_rtt = 0;
        }
      } else {
        relogin_wanted = true;
      }
    }
    if (relogin_wanted) {
      ending = co_await relogin(echo);
      // A login can outlast several ticks, so the next one is scheduled from its end.
      next_tick = Clock::now() + kTick;
    }
  }
  // `ending` holds a value on every way out: both breaks come after it is set, and the loop
  // condition covers the rest.
  end_task(*ending);
}

// ---- KelmorTunnel ----

asio::awaitable<Result<std::shared_ptr<KelmorTunnel>>> KelmorTunnel::open(const Params& params,
                                                                          const Dial& dial) {
  auto login_result = co_await login(params, dial);
  if (!login_result) co_return login_result.error();
  const StackFactory factory = stack_factory();
  if (!factory) co_return Error(ErrorKind::unsupported, "kelmor: no user-space stack available");
  // The factory reads the login here, before it is moved into Shared below.
  auto net = factory(*login_result);
  if (!net) co_return Error(ErrorKind::other, "kelmor: cannot create the tunnel's stack");
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto shared = std::make_shared<Shared>(params, dial, std::move(*login_result), std::move(net),
                                         asio::any_io_executor(strand));
  // The task and this handler hold Shared, not the KelmorTunnel, so a running task doesn't keep
  // the handle's destructor from firing.
  asio::co_spawn(strand, shared->drive(), [shared](std::exception_ptr e) {
    if (e) {
      // A fault in the task must not leave a tunnel that looks alive.
      shared->end_task(TunnelDown::shutdown());
    }
  });
  co_return std::make_shared<KelmorTunnel>(std::move(shared));
}

KelmorTunnel::~KelmorTunnel() {
  // Taking the stack down comes before the wake-up, so the drive task finds the reason as soon as
  // it runs instead of sleeping until its next deadline.
  shared_->kill(TunnelDown::shutdown());
  shared_->notifier.notify();
}

bool KelmorTunnel::is_alive() {
  // Checked first because it needs no lock. The second test catches a tunnel that is down while
  // its task is still winding up.
  if (shared_->finished()) return false;
  std::lock_guard lock(shared_->stack_mutex);
  return !shared_->stack.down.has_value();
}

}  // namespace zorvik::kelmor
