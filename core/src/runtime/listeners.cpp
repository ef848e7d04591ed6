/*
 * Turns a list of inbound descriptions into bound servers and supervises them for one engine run.
 * The factory goes through the list in order, binds the sockets of each entry and stores the
 * resulting server in the set's slot for its kind; an early return destroys the half-filled set
 * and with it what was bound. Running the set starts one task per server and waits on a timer that
 * serves as a wake-up signal. The first task to end, or a cancellation from outside, aborts the
 * others, and the run then waits briefly for their sockets to be let go.
 */
#include "runtime/listeners.hpp"

#include "app/dns/resolver.hpp"
#include "app/dns/upstream.hpp"
#include "inbound/dns/dns_server.hpp"
#include "inbound/dns/local_resolver.hpp"
#include "inbound/dns/proxy_dns.hpp"
#include "inbound/http/http_proxy.hpp"
#include "inbound/socks/socks_server.hpp"
#include "inbound/socks/udp_relay_server.hpp"
#include "inbound/tun/tun.hpp"
#include "relay/sys/tcp_listener.hpp"
#include "relay/sys/udp_socket.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>

namespace zorvik {
namespace asio = boost::asio;
using asio::awaitable;

std::vector<Inbound> system_inbounds() {
  // The last field is the mode. create() reads it for socks and dns; the HTTP entry is TCP
  // whatever it says.
  return {
      Inbound{"socks", "127.0.0.1", 1086, std::nullopt, 3},
      Inbound{"http", "127.0.0.1", 1088, std::nullopt, 1},
      Inbound{"dns", "127.0.0.1", 1053, std::nullopt, 2},
  };
}

std::vector<Inbound> tun_inbounds(std::int32_t tun_fd) {
  // The descriptor is passed on unchecked; create() refuses a negative one and duplicates the
  // rest.
  return {
      Inbound{"tun", std::nullopt, std::nullopt, tun_fd, 3},
      Inbound{"dns", "127.0.0.1", 1053, std::nullopt, 2},
  };
}

std::optional<std::uint8_t> dns_strategy_code(std::string_view strategy) {
  // Uses the same lookup as create(), so a text that yields a code here is also accepted when the
  // DNS listener is made.
  auto known = local_dns::strategy_of(strategy);
  if (!known) return std::nullopt;
  return static_cast<std::uint8_t>(*known);
}

namespace {

// How long an ending listener set waits for its aborted tasks to let go of
// their sockets.
constexpr auto kDrainLimit = std::chrono::seconds(1);

// "address:port" with an IPv4 address or a bracketed IPv6 one. The address
// is joined to the port as given, so a bare IPv6 address does not parse.
Result<asio::ip::address> parse_listen_ip(std::string_view host) {
  boost::system::error_code ec;
  // The size test must come first, since front() and back() need a non-empty text. "[]" passes it
  // and is then rejected as an empty IPv6 address.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto v6 = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    if (!ec) return asio::ip::address(v6);
  } else {
    // Takes dotted IPv4 only. Host names are not looked up, so "localhost" fails here.
    auto v4 = asio::ip::make_address_v4(std::string(host), ec);
    if (!ec) return asio::ip::address(v4);
  }
  return Error(ErrorKind::invalid_input, "invalid socket address syntax");
}

struct ListenAddr {
  asio::ip::address ip;
  std::uint16_t port = 0;
};

Result<ListenAddr> parse_listen_addr(std::string_view text) {
  // Splits at the last colon, because an IPv6 host contains colons itself: "[::1]:53" gives
  // "[::1]" and "53". For "::1:53" the host part is "::1", which lacks brackets and is refused.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return Error(ErrorKind::invalid_input, "invalid socket address syntax");
  }
  const auto port_text = text.substr(colon + 1);
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // Parsing into 16 bits makes 65536 an out-of-range error, and comparing the end pointer rejects
  // trailing text such as "80x". Port 0 is accepted.
  if (ec != std::errc{} || end != port_text.data() + port_text.size() || port_text.empty()) {
    return Error(ErrorKind::invalid_input, "invalid socket address syntax");
  }
  auto ip = parse_listen_ip(text.substr(0, colon));
  if (!ip) return ip.error();
  return ListenAddr{*ip, port};
}

std::optional<std::string> joined_address(const Inbound& in) {
  // Gives none when either half is missing. For socks and http the caller treats that as an error,
  // while dns falls back to its default address.
  if (!in.address || !in.port) return std::nullopt;
  return *in.address + ":" + std::to_string(*in.port);
}

// Anything other than 2 or 3 counts as TCP: 0 and 7 both become 1.
std::uint8_t normalised_mode(std::uint8_t mode) { return (mode == 2 || mode == 3) ? mode : 1; }


// One listener slot: the server of its kind.
struct Slot {
  std::shared_ptr<socks::Socks> socks;
  std::shared_ptr<http::Http> http;
  std::shared_ptr<local_dns::DnsServer> dns;
  std::shared_ptr<tun::Tun> tun;

  void close() {
    // The DNS server is the one kind closed explicitly. The others are let go when the last
    // reference to them is dropped.
    if (dns) dns->close();
  }
};

// Owns one server per kind and runs them as a group. run() uses the slots after it resumes, so the
// set must outlive a run() in progress. close() may come before, during or after the run, and
// repeated calls find the slots already empty.
class ServerSet final : public ListenerSet {
 public:
  // Indexes slots_, with kKinds as the array size. Tasks are started in this order, not in the
  // order of the inbound list.
  enum Kind { kSocks, kHttp, kTun, kDns, kKinds };

  // A later inbound of a kind replaces the earlier one, whose sockets close
  // here.
  void put(Kind kind, Slot slot) {
    // The new server's sockets are already bound when the old ones close here.
    if (slots_[kind]) slots_[kind]->close();
    slots_[kind] = std::move(slot);
  }

  awaitable<Result<void>> run() override {
    auto ex = co_await asio::this_coro::executor;
    // Shared, because completion handlers may still fire after this coroutine has returned, when
    // the drain limit runs out first.
    auto race = std::make_shared<Race>(ex);
    // Lets close() reach the running tasks; set before the first of them is started.
    race_ = race;
    for (auto& slot : slots_) {
      if (!slot) continue;
      if (auto s = slot->socks) {
        // The lambda captures nothing and takes the server as a parameter. Parameters are kept in
        // the coroutine frame, whereas captures would die with the temporary lambda. The frame
        // thus holds its own reference, and the server survives release() until its task ends.
        spawn(ex, race, [](std::shared_ptr<socks::Socks> s) -> awaitable<Result<void>> {
          co_return co_await s->run();
        }(s));
      }
      if (auto h = slot->http) {
        spawn(ex, race, [](std::shared_ptr<http::Http> h) -> awaitable<Result<void>> {
          // The HTTP server's end is reported as success, though it still ends the whole run like
          // any other task.
          co_await h->run();
          co_return Result<void>{};
        }(h));
      }
      if (auto d = slot->dns) {
        spawn(ex, race, [](std::shared_ptr<local_dns::DnsServer> d) -> awaitable<Result<void>> {
          co_return co_await d->run();
        }(d));
      }
      if (auto t = slot->tun) {
        // The tun task ends with the device's end or failure, which ends the run.
        spawn(ex, race, [](std::shared_ptr<tun::Tun> t) -> awaitable<Result<void>> {
          co_return co_await t->run();
        }(t));
      }
    }
    // Without tasks nothing would ever wake the timer below, so an empty set must return here.
    if (race->tasks.empty()) co_return Result<void>{};
    // The result is tested before each wait, so a task that ended before the wait began is not
    // missed.
    while (!race->first) {
      boost::system::error_code ec;
      co_await race->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // Two things abort this wait: a finishing task cancelling the timer, and a cancellation of
      // run() itself. Both show the same error code, so the cancellation state checked next tells
      // them apart.
      if (ec != asio::error::operation_aborted) break;
      // Cancelled from outside (the run's teardown): stop here.
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) break;
    }
    // Signals the tasks while the race still lists them as running; those already done are
    // skipped.
    abort(*race);
    // The slots hold references too. Kept, they would leave the servers alive after their tasks
    // end, and the wait below would free nothing.
    release();
    // The sockets close as the aborted tasks end; wait (bounded) for that, so
    // that whoever binds the same addresses next finds them free.
    co_await asio::this_coro::reset_cancellation_state();
    // The reset above matters after an outside cancellation: the state would still read as
    // cancelled, and the next asynchronous wait would throw instead of waiting.
    const auto until = asio::steady_timer::clock_type::now() + kDrainLimit;
    while (!all_done(*race) && asio::steady_timer::clock_type::now() < until) {
      // Replaces the endless expiry with the deadline. Each finishing task cancels the timer and
      // so triggers a new check; when one hangs, the expiry ends the loop after a second.
      race->wake.expires_at(until);
      boost::system::error_code ec;
      co_await race->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // After an outside cancellation this may have been filled during the drain by the first
    // aborted task, whose result is then returned. The "interrupted" error is left for the case
    // where no task finished in time.
    if (race->first) co_return std::move(*race->first);
    co_return Error(ErrorKind::interrupted, "listeners aborted");
  }

  void close() override {
    // Empty when no run was started, or when it has returned and its last completion handler is
    // gone.
    if (auto race = race_.lock()) {
      // The tasks' cancellation slots belong to the run's executor.
      asio::dispatch(race->wake.get_executor(), [race] { abort(*race); });
    }
    // Ends the set's ownership even when there is no run, so listeners that were bound but never
    // served are let go too.
    release();
  }

  // A set dropped without close() still aborts its tasks and gives up its servers.
  ~ServerSet() override { close(); }

 private:
  struct Task {
    // The spawned operation stays connected to this object, so it must neither move nor go away
    // before the task completes.
    asio::cancellation_signal signal;
    bool done = false;
  };
  // The listener tasks of a run and which of them ended first. Kept alive by
  // every task's completion, so no signal goes away under an operation.
  struct Race {
    // The maximum time point means the timer does not expire by itself; until the drain begins,
    // waits on it end through cancellation.
    explicit Race(asio::any_io_executor ex) : wake(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer wake;
    // Empty until one task completes; later results are discarded.
    std::optional<Result<void>> first;
    // Held by pointer, so the growing vector does not move a Task whose signal and address are
    // already in use.
    std::vector<std::unique_ptr<Task>> tasks;
  };

  static void spawn(asio::any_io_executor ex, const std::shared_ptr<Race>& race,
                    awaitable<Result<void>> body) {
    // The reference stays valid for the handler below, which also holds the race that owns the
    // task.
    auto& task = *race->tasks.emplace_back(std::make_unique<Task>());
    asio::co_spawn(ex, std::move(body),
                   asio::bind_cancellation_slot(
                       task.signal.slot(), [race, &task](std::exception_ptr ep, Result<void> r) {
                         task.done = true;
                         // Wakes run() in either of its waits: the one for the first result and
                         // the one for the drain.
                         race->wake.cancel();
                         if (race->first) return;
                         // An exception that leaves a task becomes an ordinary error here, so it
                         // does not travel into the executor.
                         race->first = ep ? Result<void>(Error(ErrorKind::other,
                                                               "listener task failed"))
                                          : std::move(r);
                       }));
  }

  static bool all_done(const Race& race) {
    for (const auto& t : race.tasks) {
      if (!t->done) return false;
    }
    return true;
  }

  static void abort(Race& race) {
    for (auto& t : race.tasks) {
      // Terminal is the cancellation type that a spawned coroutine reacts to by default.
      if (!t->done) t->signal.emit(asio::cancellation_type::terminal);
    }
  }

  // Drops this set's hold on every server and socket: what no task still
  // runs on closes now, the rest as soon as its aborted task ends.
  void release() {
    // Leaves the slots empty, so a further call from close() or the destructor does nothing.
    for (auto& slot : slots_) {
      if (slot) slot->close();
      slot.reset();
    }
  }

  std::array<std::optional<Slot>, kKinds> slots_;
  // Weak, so the set does not keep a finished race alive; run() and the completion handlers own
  // it.
  std::weak_ptr<Race> race_;
};

awaitable<Result<sys::TcpListener>> bind_tcp(const ListenAddr& addr,
                                             const sys::ListenOptions& opts) {
  // Takes its arguments by reference, so callers must await it at once, while both are still alive
  // in their own frame.
  co_return co_await sys::TcpListener::bind_with_opts({addr.ip, addr.port}, opts);
}

class ServerFactory final : public ListenerFactory {
 public:
  awaitable<Result<std::unique_ptr<ListenerSet>>> create(
      const std::vector<Inbound>& inbounds, std::shared_ptr<const Context> context,
      std::shared_ptr<OutboundManager> outbounds) override {
    // Owned locally until the end: each early co_return below destroys it and releases the servers
    // stored so far, while sockets of the current entry go with their local variables.
    auto set = std::make_unique<ServerSet>();
    // Refers into the context, which the shared pointer parameter keeps alive for the whole
    // coroutine.
    const auto& opts = context->listen_options();
    for (const auto& in : inbounds) {
      // Accepted and skipped, unlike an unknown name, which fails the whole creation.
      if (in.name == "redir") continue;
      if (in.name == "socks") {
        auto text = joined_address(in);
        if (!text) co_return Error(ErrorKind::invalid_input, "socks requires local address");
        auto addr = parse_listen_addr(*text);
        if (!addr) {
          co_return Error(ErrorKind::invalid_input,
                          "socks listen address parese err:" + addr.error().to_string());
        }
        const auto mode = normalised_mode(in.mode);
        Slot slot;
        socks::Socks::UdpRelay relay;
        if (mode != 1) {
          auto udp = co_await sys::UdpSocket::listen_with_opts({addr->ip, addr->port}, opts);
          if (!udp) co_return udp.error();
          relay = socks::udp_relay_of(
              std::make_shared<socks::Socks5UdpServer>(std::move(*udp), context, outbounds));
        }
        std::optional<socks::SocksTcpServer> tcp;
        if (mode != 2) {
          auto bound = co_await bind_tcp(*addr, opts);
          if (!bound) co_return bound.error();
          socks::SocksShared shared;
          shared.context = context;
          shared.outbounds = outbounds;
          // The same address the UDP relay was bound to above. It is filled in for mode 1 too,
          // where no relay exists.
          shared.udp_relay_addr = SocketAddr(addr->ip, addr->port);
          shared.mode = static_cast<socks::InboundMode>(mode);
          tcp.emplace(std::move(*bound), std::move(shared));
        }
        // One half may be empty: the relay in mode 1, the TCP server in mode 2.
        slot.socks = std::make_shared<socks::Socks>(std::move(tcp), std::move(relay));
        set->put(ServerSet::kSocks, std::move(slot));
      } else if (in.name == "http") {
        auto text = joined_address(in);
        if (!text) co_return Error(ErrorKind::invalid_input, "http requires local address");
        auto addr = parse_listen_addr(*text);
        if (!addr) co_return addr.error();
        auto bound = co_await bind_tcp(*addr, opts);
        if (!bound) co_return bound.error();
        Slot slot;
        slot.http = std::make_shared<http::Http>(std::move(*bound), context, outbounds);
        set->put(ServerSet::kHttp, std::move(slot));
      } else if (in.name == "dns") {
        // The fallback applies to the address as a whole: with just one of address and port given,
        // that one is ignored.
        const auto text = joined_address(in).value_or("127.0.0.1:1053");
        auto addr = parse_listen_addr(text);
        if (!addr) {
          co_return Error(ErrorKind::invalid_input,
                          "local dns listen address parese err:" + addr.error().to_string());
        }
        const auto mode = normalised_mode(in.mode);
        // Checked before a socket is bound for this entry; an unknown text fails the whole start
        // instead of picking a default.
        const auto strategy = local_dns::strategy_of(context->local_dns().strategy);
        if (!strategy) {
          co_return Error(ErrorKind::other, "local dns config ,not support stratagy");
        }
        const LocalDnsState& state = context->local_dns_state();
        // The direct resolver: the configured server, or the default one
        // when none is configured or its text names no server.
        std::shared_ptr<dns::Resolver> direct;
        dns::ResolverOptions direct_options;
        direct_options.cache_size = local_dns::kDirectCacheSize;
        // An unusable server text therefore does not fail the start; it leaves the pointer empty
        // for the check below.
        if (state.direct_dns && dns::parse_upstream(*state.direct_dns)) {
          direct = dns::build_zorvik_dns_resolve({*state.direct_dns}, context->dial_options(),
                                                 state.dns_tls, direct_options);
        }
        // Also catches a builder that returned nothing for a text that did parse.
        if (!direct) {
          direct = dns::default_zorvik_dns_resolve(context->dial_options(), direct_options);
        }
        // The remote resolver receives the outbounds and the run's executor, so its lifetime and
        // work are tied to this run.
        auto remote = std::make_shared<local_dns::ProxyDnsResolver>(
            local_dns::ProxyDnsResolver::server_address(state.proxy_dns), context, outbounds,
            co_await asio::this_coro::executor);
        auto resolver = std::make_shared<const local_dns::LocalDnsResolver>(
            std::move(direct), std::move(remote), context, *strategy);
        std::optional<sys::TcpListener> tcp;
        std::optional<sys::UdpSocket> udp;
        // Same meaning of the modes as for socks, tested the other way round: 3 satisfies both
        // this test and the one for UDP below.
        if (mode == 1 || mode == 3) {
          auto bound = co_await bind_tcp(*addr, opts);
          if (!bound) co_return bound.error();
          tcp.emplace(std::move(*bound));
        }
        if (mode == 2 || mode == 3) {
          // Uses the engine's default listen options here, not those of the context that the TCP
          // side gets.
          auto bound = co_await sys::UdpSocket::listen_with_opts(
              {addr->ip, addr->port}, sys::ListenOptions::engine_defaults());
          if (!bound) co_return bound.error();
          udp.emplace(std::move(*bound));
        }
        Slot slot;
        slot.dns = std::make_shared<local_dns::DnsServer>(std::move(tcp), std::move(udp),
                                                          std::move(resolver));
        set->put(ServerSet::kDns, std::move(slot));
      } else if (in.name == "tun") {
        if (!in.tun_fd) co_return Error(ErrorKind::other, "not set tun fd");
        if (*in.tun_fd < 0) co_return Error::from_errno(EBADF);
        // The host keeps its descriptor: the run owns (and later closes) a
        // duplicate of it only.
        const int fd = ::fcntl(*in.tun_fd, F_DUPFD_CLOEXEC, 0);
        // Must directly follow the call, before anything else can change errno.
        if (fd < 0) co_return Error::last_os_error();
        auto device = tun::TunDevice::adopt(co_await asio::this_coro::executor, fd);
        // On failure the duplicate still belongs to this function and is closed here; otherwise it
        // would leak. After success the device owns it.
        if (!device) {
          ::close(fd);
          co_return device.error();
        }
        Slot slot;
        slot.tun = std::make_shared<tun::Tun>(std::move(*device), context, outbounds);
        set->put(ServerSet::kTun, std::move(slot));
      } else {
        // Names are matched exactly, so "SOCKS" ends up here as well.
        co_return Error(ErrorKind::unsupported, "unknown inbound: " + in.name);
      }
    }
    co_return std::unique_ptr<ListenerSet>(std::move(set));
  }
};

}  // namespace

// The factory keeps no state between calls, so one object can serve any number of runs.
std::shared_ptr<ListenerFactory> make_listener_factory() {
  return std::make_shared<ServerFactory>();
}

}  // namespace zorvik
