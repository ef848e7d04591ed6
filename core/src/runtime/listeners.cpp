#include "runtime/listeners.hpp"

#include "relay/sys/tcp_listener.hpp"
#include "relay/sys/udp_socket.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>

namespace zorvik {
namespace asio = boost::asio;
using asio::awaitable;

std::vector<Inbound> system_inbounds() {
  return {
      Inbound{"socks", "127.0.0.1", 1086, std::nullopt, 3},
      Inbound{"http", "127.0.0.1", 1088, std::nullopt, 1},
      Inbound{"dns", "127.0.0.1", 1053, std::nullopt, 2},
  };
}

std::vector<Inbound> tun_inbounds(std::int32_t tun_fd) {
  return {
      Inbound{"tun", std::nullopt, std::nullopt, tun_fd, 3},
      Inbound{"dns", "127.0.0.1", 1053, std::nullopt, 2},
  };
}

std::optional<std::uint8_t> dns_strategy_code(std::string_view strategy) {
  static constexpr std::array<std::string_view, 5> kNames = {"china_dns", "fake_dns", "direct",
                                                             "proxy", "auto"};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == strategy) return static_cast<std::uint8_t>(i);
  }
  return std::nullopt;
}

namespace {

constexpr auto kAcceptRetryPause = std::chrono::milliseconds(50);

// "address:port" with an IPv4 address or a bracketed IPv6 one. The address
// is joined to the port as given, so a bare IPv6 address does not parse.
Result<asio::ip::address> parse_listen_ip(std::string_view host) {
  boost::system::error_code ec;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto v6 = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    if (!ec) return asio::ip::address(v6);
  } else {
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
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return Error(ErrorKind::invalid_input, "invalid socket address syntax");
  }
  const auto port_text = text.substr(colon + 1);
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc{} || end != port_text.data() + port_text.size() || port_text.empty()) {
    return Error(ErrorKind::invalid_input, "invalid socket address syntax");
  }
  auto ip = parse_listen_ip(text.substr(0, colon));
  if (!ip) return ip.error();
  return ListenAddr{*ip, port};
}

std::optional<std::string> joined_address(const Inbound& in) {
  if (!in.address || !in.port) return std::nullopt;
  return *in.address + ":" + std::to_string(*in.port);
}

std::uint8_t normalised_mode(std::uint8_t mode) { return (mode == 2 || mode == 3) ? mode : 1; }

// Errors after which accepting can go on: the process or system ran out of
// descriptors or memory for a moment, or one peer gave up mid-handshake.
bool transient_accept_error(const Error& e) {
  switch (e.raw_os_error()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
    case EPERM:
      return true;
    default:
      return e.kind() == ErrorKind::connection_aborted || e.kind() == ErrorKind::interrupted;
  }
}

struct Closed {
  bool value = false;
};

// One bound socket of a listener slot.
struct Sockets {
  std::vector<std::shared_ptr<sys::TcpListener>> tcp;
  std::vector<std::shared_ptr<sys::UdpSocket>> udp;
  std::shared_ptr<asio::posix::stream_descriptor> tun;

  void close() {
    boost::system::error_code ignored;
    for (auto& l : tcp) l->acceptor().close(ignored);
    for (auto& u : udp) u->socket().close(ignored);
    if (tun) tun->close(ignored);
  }
};

awaitable<Result<void>> accept_loop(std::shared_ptr<sys::TcpListener> listener,
                                    std::shared_ptr<Closed> closed) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    auto accepted = co_await listener->accept();
    if (closed->value) co_return Result<void>{};
    if (accepted) continue;  // served by the stand-in: closed at once
    if (!transient_accept_error(accepted.error())) co_return accepted.error();
    pause.expires_after(kAcceptRetryPause);
    boost::system::error_code ec;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (closed->value) co_return Result<void>{};
  }
}

awaitable<Result<void>> datagram_loop(std::shared_ptr<sys::UdpSocket> socket,
                                      std::shared_ptr<Closed> closed) {
  std::array<std::uint8_t, 2048> buffer{};
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    auto got = co_await socket->recv_from(buffer);
    if (closed->value) co_return Result<void>{};
    if (got) continue;
    // A datagram socket reports the ICMP errors of earlier sends here; none
    // of them ends the listener.
    pause.expires_after(kAcceptRetryPause);
    boost::system::error_code ec;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

awaitable<Result<void>> tun_loop(std::shared_ptr<asio::posix::stream_descriptor> tun,
                                 std::shared_ptr<Closed> closed) {
  std::array<std::uint8_t, 2048> buffer{};
  for (;;) {
    boost::system::error_code ec;
    co_await tun->async_read_some(asio::buffer(buffer),
                                  asio::redirect_error(asio::use_awaitable, ec));
    if (closed->value) co_return Result<void>{};
    if (ec) co_return Error::from_code(ec);
  }
}

class PlainListenerSet final : public ListenerSet {
 public:
  enum Slot { kSocks, kHttp, kTun, kDns, kSlots };

  void put(Slot slot, Sockets sockets) {
    if (slots_[slot]) slots_[slot]->close();
    slots_[slot] = std::move(sockets);
  }

  awaitable<Result<void>> run() override {
    auto ex = co_await asio::this_coro::executor;
    struct Race {
      explicit Race(asio::any_io_executor ex) : wake(ex, asio::steady_timer::time_point::max()) {}
      asio::steady_timer wake;
      std::optional<Result<void>> first;
    };
    auto race = std::make_shared<Race>(ex);
    std::size_t spawned = 0;
    auto spawn = [&](awaitable<Result<void>> task) {
      ++spawned;
      asio::co_spawn(ex, std::move(task), [race](std::exception_ptr ep, Result<void> r) {
        if (race->first) return;
        race->first = ep ? Result<void>(Error(ErrorKind::other, "listener task failed"))
                         : std::move(r);
        race->wake.cancel();
      });
    };
    for (auto& slot : slots_) {
      if (!slot) continue;
      for (auto& l : slot->tcp) spawn(accept_loop(l, closed_));
      for (auto& u : slot->udp) spawn(datagram_loop(u, closed_));
      if (slot->tun) spawn(tun_loop(slot->tun, closed_));
    }
    if (spawned == 0) co_return Result<void>{};
    while (!race->first) {
      boost::system::error_code ec;
      co_await race->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec != asio::error::operation_aborted) break;  // cancelled from outside
    }
    close();
    if (race->first) co_return std::move(*race->first);
    co_return Error(ErrorKind::interrupted, "listeners aborted");
  }

  void close() override {
    closed_->value = true;
    for (auto& slot : slots_) {
      if (slot) slot->close();
    }
  }

  ~PlainListenerSet() override { close(); }

 private:
  std::array<std::optional<Sockets>, kSlots> slots_;
  std::shared_ptr<Closed> closed_ = std::make_shared<Closed>();
};

class PlainListenerFactory final : public ListenerFactory {
 public:
  awaitable<Result<std::unique_ptr<ListenerSet>>> create(
      const std::vector<Inbound>& inbounds, std::shared_ptr<RunContext> context,
      std::shared_ptr<OutboundManager>) override {
    auto set = std::make_unique<PlainListenerSet>();
    const auto& opts = context->listen_options();
    for (const auto& in : inbounds) {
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
        Sockets s;
        if (mode != 1) {
          auto udp = co_await sys::UdpSocket::listen_with_opts({addr->ip, addr->port}, opts);
          if (!udp) co_return udp.error();
          s.udp.push_back(std::make_shared<sys::UdpSocket>(std::move(*udp)));
        }
        if (mode != 2) {
          auto tcp = co_await sys::TcpListener::bind_with_opts({addr->ip, addr->port}, opts);
          if (!tcp) co_return tcp.error();
          s.tcp.push_back(std::make_shared<sys::TcpListener>(std::move(*tcp)));
        }
        set->put(PlainListenerSet::kSocks, std::move(s));
      } else if (in.name == "http") {
        auto text = joined_address(in);
        if (!text) co_return Error(ErrorKind::invalid_input, "http requires local address");
        auto addr = parse_listen_addr(*text);
        if (!addr) co_return addr.error();
        auto tcp = co_await sys::TcpListener::bind_with_opts({addr->ip, addr->port}, opts);
        if (!tcp) co_return tcp.error();
        Sockets s;
        s.tcp.push_back(std::make_shared<sys::TcpListener>(std::move(*tcp)));
        set->put(PlainListenerSet::kHttp, std::move(s));
      } else if (in.name == "dns") {
        const auto text = joined_address(in).value_or("127.0.0.1:1053");
        auto addr = parse_listen_addr(text);
        if (!addr) {
          co_return Error(ErrorKind::invalid_input,
                          "local dns listen address parese err:" + addr.error().to_string());
        }
        const auto mode = normalised_mode(in.mode);
        if (!dns_strategy_code(context->local_dns().strategy)) {
          co_return Error(ErrorKind::other, "local dns config ,not support stratagy");
        }
        Sockets s;
        if (mode == 1 || mode == 3) {
          auto tcp = co_await sys::TcpListener::bind_with_opts({addr->ip, addr->port}, opts);
          if (!tcp) co_return tcp.error();
          s.tcp.push_back(std::make_shared<sys::TcpListener>(std::move(*tcp)));
        }
        if (mode == 2 || mode == 3) {
          auto udp = co_await sys::UdpSocket::listen_with_opts(
              {addr->ip, addr->port}, sys::ListenOptions::engine_defaults());
          if (!udp) co_return udp.error();
          s.udp.push_back(std::make_shared<sys::UdpSocket>(std::move(*udp)));
        }
        set->put(PlainListenerSet::kDns, std::move(s));
      } else if (in.name == "tun") {
        if (!in.tun_fd) co_return Error(ErrorKind::other, "not set tun fd");
        if (*in.tun_fd < 0) co_return Error::from_errno(EBADF);
        // The host keeps its descriptor: the run owns (and later closes) a
        // duplicate of it only.
        const int fd = ::fcntl(*in.tun_fd, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) co_return Error::last_os_error();
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
          auto e = Error::last_os_error();
          ::close(fd);
          co_return e;
        }
        boost::system::error_code ec;
        auto tun = std::make_shared<asio::posix::stream_descriptor>(
            co_await asio::this_coro::executor);
        tun->assign(fd, ec);
        if (ec) {
          ::close(fd);
          co_return Error::from_code(ec);
        }
        Sockets s;
        s.tun = std::move(tun);
        set->put(PlainListenerSet::kTun, std::move(s));
      } else {
        co_return Error(ErrorKind::unsupported, "unknown inbound: " + in.name);
      }
    }
    co_return std::unique_ptr<ListenerSet>(std::move(set));
  }
};

}  // namespace

std::shared_ptr<ListenerFactory> make_plain_listener_factory() {
  return std::make_shared<PlainListenerFactory>();
}

}  // namespace zorvik
