/*
 * Gets a connected UDP socket to the access gateway and trades OPEN packets for a session on it.
 * login() takes the link from connect_gateway() and hands it to handshake(), which repeats the
 * OPEN until an ACK, a reject or the overall deadline ends it. The waits are measured on Clock
 * through Timer. The link that carried the exchange goes out again in TunnelLogin, so the tunnel
 * keeps talking from the port the gateway answered.
 */
#include "relay/kelmor/login.hpp"

#include "relay/kelmor/clock.hpp"
#include "relay/sys/udp_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <functional>

namespace zorvik::kelmor {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::udp;

// The MTU is clamped before it becomes part of the key: leaves asking for 1500 and 9000 both get
// 1500 and, with the other fields equal, compare equal.
Params Params::from(const KelmorLeaf& leaf) {
  return Params{leaf.server,   leaf.username, leaf.password, leaf.salt, leaf.encrypt,
                std::clamp(leaf.mtu, kMinMtu, kMaxMtu)};
}

std::size_t ParamsHash::operator()(const Params& p) const noexcept {
  std::size_t h = p.gateway.hash();
  // The shifts of the running hash make the order of the calls count, so one string used as user
  // or as password changes the result differently.
  const auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
  mix(std::hash<std::string>{}(p.user));
  mix(std::hash<std::string>{}(p.password));
  mix(std::hash<std::string>{}(p.salt));
  mix(static_cast<std::size_t>(p.method));
  mix(p.mtu);
  return h;
}

// A full send buffer loses the packet instead of delaying the caller. The const_cast is there
// because native_handle() is not a const member.
void UdpLink::send_now(crypto::ByteView packet) const noexcept {
  // A plain non-blocking send on the descriptor: safe from any thread, and it
  // leaves the socket's own asynchronous operations alone.
  (void)::send(const_cast<udp::socket&>(socket).native_handle(), packet.data(), packet.size(),
               MSG_DONTWAIT | MSG_NOSIGNAL);
}

namespace {

asio::awaitable<Result<udp::endpoint>> resolve_gateway(const Address& gateway) {
  if (const SocketAddr* s = gateway.as_socket()) co_return s->udp_endpoint();
  const Address::Domain& d = *gateway.as_domain();
  udp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(d.name, std::to_string(d.port),
                                                       asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error::from_code(ec);
  std::optional<udp::endpoint> v4, v6;
  for (const auto& r : results) {
    const udp::endpoint ep = r.endpoint();
    if (ep.address().is_v4() && !v4) v4 = ep;
    if (ep.address().is_v6() && !v6) v6 = ep;
  }
  // An IPv4 address wins wherever it stands in the list: for v6 A, v4 B, v4 C the result is B.
  if (v4) co_return *v4;
  if (v6) co_return *v6;
  co_return Error(ErrorKind::other, "kelmor: cannot resolve gateway " + d.name);
}

// Waits for one datagram until `deadline`; nothing when the time ran out.
asio::awaitable<std::optional<Result<std::size_t>>> recv_until(udp::socket& s,
                                                               std::span<std::uint8_t> buf,
                                                               Clock::time_point deadline) {
  Timer timer(co_await asio::this_coro::executor);
  timer.expires_at(deadline);
  // The operator waits for the first success and cancels the other side. With as_tuple a receive
  // error is a value, not an exception, so it counts as that success and comes back at once
  // instead of after the timer.
  auto r = co_await (s.async_receive(asio::buffer(buf.data(), buf.size()),
                                     asio::as_tuple(asio::use_awaitable)) ||
                     timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 1) co_return std::nullopt;
  auto [ec, n] = std::get<0>(r);
  if (ec) co_return Result<std::size_t>(Error::from_code(ec));
  co_return Result<std::size_t>(n);
}

asio::awaitable<void> sleep_for(Clock::duration d) {
  Timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<UdpLink>>> connect_gateway(const Params& params,
                                                                  const Dial& dial) {
  if (dial.has_context()) {
    auto s = co_await sys::UdpSocket::connect_remote_with_opts(*dial.resolver, params.gateway,
                                                               dial.options);
    if (!s) co_return s.error();
    co_return std::make_shared<UdpLink>(std::move(s->socket()));
  }
  auto remote = co_await resolve_gateway(params.gateway);
  if (!remote) co_return remote.error();
  udp::socket sock(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  sock.open(remote->protocol(), ec);
  // Each step runs only if the one before succeeded, so `ec` keeps the first failure. Port 0 lets
  // the kernel pick the local port, and connecting lets send_now() send without naming an address.
  if (!ec) sock.bind(udp::endpoint(remote->protocol(), 0), ec);
  if (!ec) sock.connect(*remote, ec);
  if (ec) co_return Error::from_code(ec);
  co_return std::make_shared<UdpLink>(std::move(sock));
}

asio::awaitable<Result<TunnelLogin>> handshake(const Params& params,
                                               std::shared_ptr<UdpLink> link,
                                               const Retiring* retiring) {
  using namespace login_limits;
  // A burst of the gateway's packets (a full TCP window, each possibly in two
  // FRAGMENTs) must not overflow the socket between two reads of the drive
  // task; the forced size needs privileges, the plain one is capped by the
  // system.
  {
    const int size = 4 << 20;
    const int fd = link->socket.native_handle();
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
      (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
  }
  const crypto::Bytes open = wire::Open{params.user, params.password, params.salt, params.mtu,
                                        method_wire(params.method)}
                                 .encode();
  const auto deadline = Clock::now() + kDeadline;
  std::vector<std::uint8_t> buf(kRecvBuffer);
  for (;;) {
    // Each round repeats the CLOSE before its OPEN, from the old socket and from the new one. The
    // pause gives the CLOSE a second's lead and is skipped when the old socket could not send.
    if (retiring != nullptr) {
      auto [e1, n1] = co_await retiring->link->socket.async_send(
          asio::buffer(retiring->close_packet), asio::as_tuple(asio::use_awaitable));
      (void)co_await link->socket.async_send(asio::buffer(retiring->close_packet),
                                             asio::as_tuple(asio::use_awaitable));
      if (!e1) co_await sleep_for(kRetiredClosePause);
    }
    (void)co_await link->socket.async_send(asio::buffer(open),
                                           asio::as_tuple(asio::use_awaitable));
    // Without a retiring session the OPENs go out at about 0, 3, 6, 9 and 12 s, and the last
    // attempt is cut to 1 s by the 13 s deadline.
    const auto attempt_deadline = std::min(Clock::now() + kAttempt, deadline);
    for (;;) {
      auto got = co_await recv_until(link->socket, buf, attempt_deadline);
      if (!got) break;
      // A connected UDP socket reports an ICMP port unreachable as a receive error. The attempt
      // goes on after a pause, which keeps a repeating error from spinning the loop.
      if (!*got) {
        co_await sleep_for(kRecvErrorPause);
        if (Clock::now() >= attempt_deadline) break;
        continue;
      }
      const auto parsed = wire::parse(std::span(buf.data(), **got));
      // Skipped packets leave the attempt's deadline as it is, so stray traffic cannot put off the
      // next OPEN.
      if (!parsed) continue;
      if (const auto* rej = std::get_if<wire::Reject>(&*parsed)) {
        const ErrorKind kind = rej->reject.is_credential_error() ? ErrorKind::permission_denied
                                                                 : ErrorKind::connection_refused;
        co_return Error(kind, "kelmor: gateway " + params.gateway.to_string() +
                                  " rejected login: " + rej->reject.display());
      }
      const auto* ack = std::get_if<wire::Ack>(&*parsed);
      if (ack == nullptr) continue;
      const wire::OpenAck& a = ack->ack;
      if (!a.tunnel_ip) {
        co_return Error(ErrorKind::invalid_data, "kelmor: OPENACK carries no tunnel IP");
      }
      // The gateway can lower the MTU but not raise it: with 1400 asked, an ACK of 1200 gives
      // 1200, 1500 gives 1400, and 300 ends at 576 through the clamp.
      std::uint16_t mtu = params.mtu;
      if (a.mtu && *a.mtu < mtu) mtu = *a.mtu;
      mtu = std::clamp(mtu, Params::kMinMtu, Params::kMaxMtu);
      TunnelLogin out;
      out.link = link;
      out.cipher = std::make_shared<const DataCipher>(method_from_wire(a.method).value_or(Method::None),
                                                      params.user, params.password);
      out.tunnel_ip = *a.tunnel_ip;
      out.route_gateway = a.gateway.value_or(*a.tunnel_ip);
      out.session = a.session;
      out.mtu = mtu;
      co_return out;
    }
    // The text below spells out the 13 s of kDeadline, so the two have to change together.
    if (Clock::now() >= deadline) {
      co_return Error(ErrorKind::timed_out,
                      "kelmor: no OPENACK from " + params.gateway.to_string() + " within 13s");
    }
  }
}

// The coroutine holds `params`, `dial` and `retiring` by reference or pointer, so the caller must
// keep them alive until it completes.
asio::awaitable<Result<TunnelLogin>> login(const Params& params, const Dial& dial,
                                           const Retiring* retiring) {
  auto link = co_await connect_gateway(params, dial);
  if (!link) co_return link.error();
  co_return co_await handshake(params, std::move(*link), retiring);
}

}  // namespace zorvik::kelmor
