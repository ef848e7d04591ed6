// A logged-in Kelmor tunnel: the shared state behind it (Shared), its
// user-space stack with the tunnel's tables (Stack, behind one mutex), why it
// went down (TunnelDown), and the drive task that moves packets, keeps the
// session alive, logs in again and ends an idle tunnel.
//
// Threads: the drive task runs on a strand of the executor the tunnel was
// opened on. Streams and datagram sockets on any worker reach the stack only
// under the stack mutex, for short non-blocking work, and wake the drive task
// through its notifier, which hands the wake-up to the drive task's strand.
// Locks: the stack mutex and the dial mutex are never held together.
#pragma once

#include "common/error.hpp"
#include "relay/kelmor/clock.hpp"
#include "relay/kelmor/login.hpp"
#include "relay/kelmor/stack.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace zorvik::kelmor {

// Why a tunnel is down; every later operation on it fails with to_error().
struct TunnelDown {
  enum class Kind : std::uint8_t { Idle, Shutdown, LoginFailed };
  Kind kind = Kind::Shutdown;
  ErrorKind error_kind = ErrorKind::not_connected;
  std::shared_ptr<const std::string> text;  // LoginFailed only

  static TunnelDown idle() { return {Kind::Idle, ErrorKind::not_connected, nullptr}; }
  static TunnelDown shutdown() { return {Kind::Shutdown, ErrorKind::not_connected, nullptr}; }
  static TunnelDown login_failed(const Error& e) {
    return {Kind::LoginFailed, e.kind(), std::make_shared<const std::string>(e.to_string())};
  }

  std::string display() const;
  Error to_error() const { return Error(error_kind, display()); }
};

// One TCP socket opened through the tunnel.
struct Conn {
  std::optional<Clock::time_point> released;
  std::uint16_t local_port = 0;
};

struct PendingFragment {
  crypto::Bytes payload;
  Clock::time_point arrival;
  std::uint32_t id = 0;
  std::uint8_t half = 0;
};

// Makes the user-space stack of a new tunnel.
using StackFactory = std::function<std::unique_ptr<NetStack>(const TunnelLogin& login)>;

namespace tunnel_limits {
inline constexpr auto kTick = std::chrono::seconds(2);
inline constexpr auto kSilence = std::chrono::seconds(20);
inline constexpr auto kIdle = std::chrono::seconds(120);
inline constexpr auto kReleasedGrace = std::chrono::seconds(30);
inline constexpr auto kFragmentLife = std::chrono::milliseconds(200);
inline constexpr std::size_t kMaxFragments = 16;
inline constexpr std::size_t kRecvBuffer = 65536;
inline constexpr int kBurst = 64;
inline constexpr auto kRecvErrorPause = std::chrono::milliseconds(100);
inline constexpr auto kDefaultWait = std::chrono::seconds(2);
inline constexpr auto kReloginBudget = std::chrono::seconds(60);
inline constexpr auto kReloginPause = std::chrono::seconds(1);
inline constexpr std::uint32_t kNoRtt = 5000000;
inline constexpr std::size_t kMaxPorts = 64;
}  // namespace tunnel_limits

// Everything under the stack mutex.
struct Stack {
  std::unique_ptr<NetStack> net;
  QueueDevice device;
  std::unordered_map<SocketHandle, Conn> tcp;
  std::unordered_map<SocketHandle, std::uint16_t> udp;
  std::optional<Clock::time_point> idle_mark;
  std::optional<TunnelDown> down;
  std::vector<PendingFragment> fragments;
  TunnelLogin login;
  // Packets the gateway sent for another address than the tunnel's (dropped).
  std::uint64_t foreign_dropped = 0;

  struct Opened {
    SocketHandle handle = 0;
    Ipv4 local_ip{};
    std::uint16_t local_port = 0;
  };
  // A TCP socket with an active open to `target`.
  Result<Opened> open(Endpoint4 target);
  // Queues a received packet for the stack; drops what is not an IPv4 packet
  // for the tunnel's own address.
  void deliver(crypto::Bytes packet);
  // Stores the first reason, aborts and closes every socket; the CLOSE of the
  // current session and the link to send it on, the first time only.
  std::optional<std::pair<std::shared_ptr<UdpLink>, crypto::Bytes>> take_down(TunnelDown reason);
};

// A cross-thread wake-up for the drive task: notify() from any thread; the
// drive task waits on it on its own strand. A wake-up during a pass is kept.
class Notifier {
 public:
  explicit Notifier(boost::asio::any_io_executor strand)
      : state_(std::make_shared<State>(strand)) {}
  void notify();
  // A notify() that stays safe to call after the notifier is gone.
  std::function<void()> waker() const {
    return [state = state_] {
      state->pending.store(true);
      boost::asio::post(state->strand, [state] { state->timer.cancel(); });
    };
  }
  // True (and cleared) when a wake-up is pending.
  bool take() noexcept { return state_->pending.exchange(false); }
  Timer& timer() noexcept { return state_->timer; }

 private:
  struct State {
    explicit State(boost::asio::any_io_executor s) : strand(s), timer(s) {}
    boost::asio::any_io_executor strand;
    Timer timer;
    std::atomic<bool> pending{false};
  };
  // Shared with the posted wake-ups, which may run after the tunnel is gone.
  std::shared_ptr<State> state_;
};

class Shared : public std::enable_shared_from_this<Shared> {
 public:
  Shared(Params params, Dial dial, TunnelLogin login, std::unique_ptr<NetStack> net,
         boost::asio::any_io_executor strand);

  const Params params;
  const Clock::time_point start;
  std::mutex stack_mutex;
  Stack stack;
  Notifier notifier;

  // Microseconds since start; 0 for a clock reading before it.
  std::uint64_t now_us() const noexcept;

  void kill(TunnelDown reason);
  void refresh_dial(const Dial& dial);
  bool dial_present();
  bool finished() const noexcept { return finished_.load(std::memory_order_acquire); }

  // The drive task's body; ends when the tunnel is down.
  boost::asio::awaitable<void> drive();
  // A fresh login under the relogin budget, or why the tunnel must end.
  boost::asio::awaitable<std::variant<TunnelLogin, TunnelDown>> login_retiring(
      const Retiring* retiring);

 private:
  struct Echo {
    Clock::time_point last_received;
    std::uint32_t unanswered = 0;
    std::uint32_t last_rtt = 0;
    std::uint32_t min_rtt = tunnel_limits::kNoRtt;
    std::uint32_t max_rtt = 0;
  };
  struct TaskView {
    std::shared_ptr<UdpLink> link;
    std::shared_ptr<const DataCipher> cipher;
    SessionId session{};
  };
  // True when a relogin is requested.
  bool on_datagram(std::span<const std::uint8_t> datagram, const TaskView& view, Echo& echo);
  // Continue (nothing) or the reason to end.
  boost::asio::awaitable<std::optional<TunnelDown>> relogin(Echo& echo);
  void end_task(const TunnelDown& reason);

  std::mutex dial_mutex_;
  std::optional<Dial> dial_;
  std::atomic<bool> finished_{false};
  friend class KelmorTunnel;
};

// A valid IPv4 packet: version 4, header length and total length within the
// bytes, and a header checksum that holds.
bool valid_ipv4(std::span<const std::uint8_t> p) noexcept;
// A joined FRAGMENT payload as the IPv4 packet to deliver, deciphered when it
// is not one already; nothing when it is not a valid packet either way.
std::optional<crypto::Bytes> fragment_plaintext(crypto::Bytes joined, const DataCipher& cipher);

// The handle the registry and every stream and datagram socket share.
// Releasing the last reference takes the tunnel down.
class KelmorTunnel {
 public:
  // Logs in, makes the stack and starts the drive task on a strand of the
  // calling coroutine's executor.
  static boost::asio::awaitable<Result<std::shared_ptr<KelmorTunnel>>> open(
      const Params& params, const Dial& dial);

  explicit KelmorTunnel(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  ~KelmorTunnel();
  KelmorTunnel(const KelmorTunnel&) = delete;
  KelmorTunnel& operator=(const KelmorTunnel&) = delete;

  bool is_alive();
  void refresh_dial(const Dial& dial) { shared_->refresh_dial(dial); }
  Shared& shared() noexcept { return *shared_; }
  const std::shared_ptr<Shared>& shared_ptr() const noexcept { return shared_; }

 private:
  std::shared_ptr<Shared> shared_;
};

// The stack every new tunnel gets: the lwIP stack, unless replaced (tests use
// a fake one; nullptr goes back to lwIP).
void set_stack_factory(StackFactory factory);
StackFactory stack_factory();

}  // namespace zorvik::kelmor
