#include "proxy/udp_association.hpp"
#include "relay/kelmor/stream.hpp"

#include "relay/leaf/leaf.hpp"
#include "relay/sys/udp_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>

namespace zorvik {

namespace asio = boost::asio;

// ---------------------------------------------------------------------------
// MonProxySocket

bool udp_send_error_is_per_datagram(const Error& e) noexcept {
  return e.kind() == ErrorKind::invalid_input || e.raw_os_error() == EMSGSIZE;
}

asio::awaitable<Result<std::size_t, UdpSendFailure>> MonProxySocket::send(
    const Address& target, std::span<const std::uint8_t> payload) {
  auto sent = co_await socket_.send(target, payload);
  if (!sent) {
    const char* prefix =
        socket_.is_shadowsocks() ? "shadowsocks udp send err:" : "socks5 udp send err:";
    co_return UdpSendFailure{Error(sent.error().kind(), prefix + sent.error().to_string()),
                             udp_send_error_is_per_datagram(sent.error())};
  }
  counters_->add_sent(*sent);
  co_return *sent;
}

asio::awaitable<Result<std::pair<std::size_t, Address>>> MonProxySocket::recv(
    std::span<std::uint8_t> buffer) {
  auto got = co_await socket_.recv(buffer);
  if (!got) {
    const Error& e = got.error();
    if (socket_.is_shadowsocks()) {
      const std::string inner = "shadowsocks udp recv err:" + e.to_string();
      co_return Error(e.kind(), "shadowsocks udp recv  err:" + inner);
    }
    co_return Error(e.kind(), "socks5 udp recv  err:" + e.to_string());
  }
  counters_->add_received(got->first);
  co_return std::move(*got);
}

// ---------------------------------------------------------------------------
// UdpAssociation

bool UdpAssociation::try_send(UdpPacket& packet) {
  if (!packets_) return false;
  if (!budget_) return packets_->try_send(boost::system::error_code{}, std::move(packet));
  const std::size_t cost = UdpQueueBudget::cost(packet);
  if (!budget_->take(cost)) return false;
  if (packets_->try_send(boost::system::error_code{}, std::move(packet))) return true;
  budget_->give_back(cost);
  return false;
}

void UdpAssociation::shutdown() noexcept {
  if (packets_) packets_->close();
  if (stop_) {
    try {
      stop_();
    } catch (...) {
      // Posting can fail only when memory runs out; the closed queue still
      // ends the packet loop.
    }
    stop_ = nullptr;
  }
}

// ---------------------------------------------------------------------------
// The association task

namespace {

using Strand = asio::strand<asio::any_io_executor>;

// A loop started on the strand that can be stopped on its own: `stop` cancels
// its pending wait, after which it ends.
struct LoopHandle {
  std::shared_ptr<asio::cancellation_signal> stop = std::make_shared<asio::cancellation_signal>();
};

class Assoc : public std::enable_shared_from_this<Assoc> {
 public:
  static constexpr std::size_t kBurst = 32;

  Assoc(Strand strand, SocketAddr peer, UdpAssociationDeps deps,
        std::shared_ptr<UdpPacketChannel> packets, std::shared_ptr<UdpQueueBudget> budget)
      : strand_(std::move(strand)),
        peer_(peer),
        deps_(std::move(deps)),
        packets_(std::move(packets)),
        budget_(std::move(budget)),
        tick_(strand_) {}

  const Strand& strand() const noexcept { return strand_; }

  void start() {
    spawn(packet_loop(), packet_loop_.stop);
    spawn(tick_loop(), tick_loop_.stop);
  }

  // Runs on the strand: ends every loop and closes every socket.
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    packets_->close();
    tick_.cancel();
    packet_loop_.stop->emit(asio::cancellation_type::terminal);
    tick_loop_.stop->emit(asio::cancellation_type::terminal);
    for (Direct* d : {&v4_, &v6_}) drop_direct(*d);
    drop_proxied();
  }

 private:
  struct Direct {
    std::shared_ptr<sys::UdpSocket> socket;
    LoopHandle loop;
    std::vector<std::uint8_t> buffer;  // 64 KiB once made; lent to the receive loop
  };

  template <class Awaitable>
  void spawn(Awaitable a, const std::shared_ptr<asio::cancellation_signal>& stop) {
    // The completion handler keeps the signal alive for as long as the
    // coroutine may reach its slot, even after the loop's handle is replaced.
    asio::co_spawn(strand_, std::move(a),
                   asio::bind_cancellation_slot(stop->slot(), [stop](std::exception_ptr) {}));
  }

  static std::vector<std::uint8_t> take_buffer(std::vector<std::uint8_t>& slot) {
    if (slot.size() != kUdpRecvBuffer) return std::vector<std::uint8_t>(kUdpRecvBuffer, 0);
    return std::move(slot);
  }

  void drop_direct(Direct& d) {
    if (!d.socket) return;
    d.loop.stop->emit(asio::cancellation_type::terminal);
    boost::system::error_code ignored;
    d.socket->socket().close(ignored);
    d.socket.reset();
    d.loop = LoopHandle{};
  }

  void drop_proxied() {
    if (!proxied_) return;
    proxied_loop_.stop->emit(asio::cancellation_type::terminal);
    proxied_.reset();
    proxied_loop_ = LoopHandle{};
  }

  // 1. The packet queue.
  asio::awaitable<void> packet_loop() {
    auto self = shared_from_this();
    std::vector<UdpPacket> batch;
    batch.reserve(kBurst);
    // A datagram taken off the queue no longer counts against its budget.
    auto took = [&](UdpPacket&& p) {
      budget_->give_back(UdpQueueBudget::cost(p));
      batch.push_back(std::move(p));
    };
    auto take_queued = [&] {
      while (batch.size() < kBurst &&
             packets_->try_receive([&](boost::system::error_code ec, UdpPacket p) {
               if (!ec) took(std::move(p));
             })) {
      }
    };
    while (!stopped_) {
      // What is queued (up to a burst) is taken at once, without a round
      // through the scheduler; only an empty queue is waited on.
      batch.clear();
      take_queued();
      if (batch.empty()) {
        auto [ec, packet] =
            co_await packets_->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        took(std::move(packet));
        take_queued();
      }
      if (stopped_) break;
      co_await dispatch_batch(batch);
      // A full burst gives the strand's other loops a turn.
      if (batch.size() == kBurst && !stopped_) co_await asio::post(strand_, asio::use_awaitable);
    }
    stop();
  }

  // The datagrams of one burst, in order. Consecutive direct datagrams to
  // socket addresses go out together (one sendmmsg per family run); every
  // failure of one datagram is formed and dropped here, and the association
  // keeps running.
  asio::awaitable<void> dispatch_batch(std::vector<UdpPacket>& batch) {
    std::vector<std::pair<const UdpPacket*, SocketAddr>> direct;
    for (UdpPacket& packet : batch) {
      const AclPolicy policy = co_await deps_.context->check_branch(packet.target);
      if (stopped_) co_return;
      const SocketAddr* to = packet.target.as_socket();
      if (policy == AclPolicy::Direct && to != nullptr) {
        if (!direct.empty() && direct.front().second.is_ipv4() != to->is_ipv4()) {
          co_await send_direct_run(direct);
          if (stopped_) co_return;
        }
        direct.emplace_back(&packet, *to);
        continue;
      }
      co_await send_direct_run(direct);
      if (stopped_) co_return;
      if (policy == AclPolicy::Direct) {
        (void)co_await send_direct(packet);
      } else if (policy == AclPolicy::Proxy) {
        (void)co_await send_proxied(packet);
      }
      if (stopped_) co_return;
    }
    co_await send_direct_run(direct);
  }

  // Direct datagrams of one family to socket addresses, in order, with as
  // few system calls as the socket allows; emptied on return.
  asio::awaitable<void> send_direct_run(
      std::vector<std::pair<const UdpPacket*, SocketAddr>>& run) {
    std::size_t i = 0;
    while (i < run.size() && !stopped_) {
      Direct& slot = run[i].second.is_ipv4() ? v4_ : v6_;
      if (!slot.socket) {
        // The one-at-a-time path makes the socket.
        (void)co_await send_direct(*run[i].first);
        ++i;
        continue;
      }
      std::array<mmsghdr, kBurst> msgs{};
      std::array<iovec, kBurst> iovs{};
      std::array<asio::ip::udp::endpoint, kBurst> to;
      const std::size_t n = std::min(run.size() - i, kBurst);
      for (std::size_t k = 0; k < n; ++k) {
        const UdpPacket& p = *run[i + k].first;
        to[k] = run[i + k].second.udp_endpoint();
        iovs[k].iov_base = const_cast<std::uint8_t*>(p.payload.data());
        iovs[k].iov_len = p.payload.size();
        msgs[k].msg_hdr.msg_name = to[k].data();
        msgs[k].msg_hdr.msg_namelen = static_cast<socklen_t>(to[k].size());
        msgs[k].msg_hdr.msg_iov = &iovs[k];
        msgs[k].msg_hdr.msg_iovlen = 1;
      }
      int sent = -1;
      do {
        sent = ::sendmmsg(slot.socket->socket().native_handle(), msgs.data(),
                          static_cast<unsigned>(n), MSG_DONTWAIT);
      } while (sent < 0 && errno == EINTR);
      if (sent > 0) {
        i += static_cast<std::size_t>(sent);
        continue;
      }
      // The first of them did not go: the one-at-a-time path waits for room,
      // or forms its error and drops it.
      (void)co_await send_direct(*run[i].first);
      ++i;
    }
    run.clear();
  }

  // 2./3. A direct socket: replies come from the sender's socket address.
  asio::awaitable<void> direct_loop(Direct* slot, std::shared_ptr<sys::UdpSocket> socket) {
    auto self = shared_from_this();
    std::vector<std::uint8_t> buffer = take_buffer(slot->buffer);
    auto& raw = socket->socket();
    std::size_t burst = 0;
    while (!stopped_ && slot->socket == socket) {
      // Datagrams already queued are read straight away (the socket is
      // non-blocking); only an empty socket is waited on.
      boost::system::error_code ec;
      asio::ip::udp::endpoint from;
      const std::size_t n = raw.receive_from(asio::buffer(buffer), from, 0, ec);
      if (ec == asio::error::would_block) {
        auto [wait_ec] = co_await raw.async_wait(asio::ip::udp::socket::wait_read,
                                                 asio::as_tuple(asio::use_awaitable));
        ec = wait_ec;
        if (!ec) continue;
      }
      if (stopped_ || slot->socket != socket) break;
      if (ec) {
        // The socket is made again for the next direct datagram.
        drop_direct(*slot);
        break;
      }
      co_await reply(Address(from), std::span(buffer.data(), n));
      co_await fair_share(burst);
    }
    slot->buffer = std::move(buffer);
  }

  // 4. The proxied socket: replies may come from a host name.
  asio::awaitable<void> proxied_loop(std::shared_ptr<MonProxySocket> socket) {
    auto self = shared_from_this();
    std::vector<std::uint8_t> buffer = take_buffer(proxied_buffer_);
    while (!stopped_ && proxied_ == socket) {
      auto got = co_await socket->recv(buffer);
      if (stopped_ || proxied_ != socket) break;
      if (!got) {
        drop_proxied();
        break;
      }
      co_await reply(got->second, std::span(buffer.data(), got->first));
    }
    proxied_buffer_ = std::move(buffer);
  }

  // 5. The keep-alive tick, every second from the start.
  asio::awaitable<void> tick_loop() {
    auto self = shared_from_this();
    while (!stopped_) {
      if (keep_alive_pending_ && deps_.keep_alive &&
          deps_.keep_alive->try_send(boost::system::error_code{}, peer_)) {
        keep_alive_pending_ = false;
      }
      tick_.expires_after(kUdpKeepAliveTick);
      auto [ec] = co_await tick_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
  }

  // Loops that find their next item ready at once give the strand's other
  // loops a turn now and then, so a busy socket cannot starve them.
  asio::awaitable<void> fair_share(std::size_t& burst) {
    if (++burst < kBurst) co_return;
    burst = 0;
    co_await asio::post(strand_, asio::use_awaitable);
  }

  asio::awaitable<void> reply(Address source, std::span<const std::uint8_t> payload) {
    keep_alive_pending_ = true;
    if (deps_.writer) (void)co_await deps_.writer->send_to(peer_, std::move(source), payload);
  }

  asio::awaitable<Result<SocketAddr>> resolve_direct(const Address& target) {
    if (const SocketAddr* s = target.as_socket()) co_return *s;
    const std::string& name = target.as_domain()->name;
    if (!deps_.context->dns_client()) {
      co_return Error(ErrorKind::other, "dns lookup domain:" + name + ",failed,err:no resolver");
    }
    auto ips = co_await deps_.context->dns_client()->bare_resolve(name);
    if (!ips) {
      co_return Error(ips.error().kind(),
                      "dns lookup domain:" + name + ",failed,err:" + ips.error().to_string());
    }
    const auto& list = *ips;
    auto it = std::find_if(list.begin(), list.end(), [](const auto& ip) { return ip.is_v4(); });
    if (it != list.end()) co_return SocketAddr(*it, target.port());
    it = std::find_if(list.begin(), list.end(), [](const auto& ip) { return ip.is_v6(); });
    if (it != list.end()) co_return SocketAddr::v6(it->to_v6().to_bytes(), target.port());
    co_return Error(ErrorKind::other, "dns lookup domain:" + name + ",not found match ip");
  }

  asio::awaitable<Result<void>> send_direct(const UdpPacket& packet) {
    auto addr = co_await resolve_direct(packet.target);
    if (!addr) co_return addr.error();
    if (stopped_) co_return Result<void>{};
    Direct& slot = addr->is_ipv4() ? v4_ : v6_;
    if (!slot.socket) {
      auto made = co_await sys::create_outbound_udp_socket(
          addr->is_ipv4() ? sys::IpFamily::v4 : sys::IpFamily::v6,
          deps_.context->dial_options());
      if (!made) co_return made.error();
      if (stopped_) co_return Result<void>{};
      if (!slot.socket) {
        boost::system::error_code ignored;
        made->socket().non_blocking(true, ignored);
        slot.socket = std::make_shared<sys::UdpSocket>(std::move(*made));
        spawn(direct_loop(&slot, slot.socket), slot.loop.stop);
      }
    }
    // Held for the send: a receive error may drop the slot meanwhile.
    std::shared_ptr<sys::UdpSocket> socket = slot.socket;
    // A send the socket takes at once needs no round through the scheduler.
    boost::system::error_code ec;
    socket->socket().send_to(asio::buffer(packet.payload), addr->udp_endpoint(), 0, ec);
    if (ec == asio::error::would_block) {
      auto sent = co_await socket->send_to(packet.payload, addr->udp_endpoint());
      if (!sent) co_return sent.error();
    } else if (ec) {
      co_return Error::from_code(ec);
    }
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> send_proxied(const UdpPacket& packet) {
    if (!proxied_) {
      std::optional<OutboundConf> outbound =
          deps_.outbounds ? deps_.outbounds->get_outbound() : std::nullopt;
      if (!outbound) co_return Error(ErrorKind::other, "no focus outbound");
      if (!deps_.context->dns_client()) co_return Error(ErrorKind::other, "no resolver");
      ContextDialer dialer(*deps_.context->dns_client(), deps_.context->dial_options(),
                           ContextDialer::kDefaultConnectTimeout);
      kelmor::TunnelConnector tunnels(
          kelmor::Dial{deps_.context->dns_client(), deps_.context->dial_options()});
      dialer.kelmor = &tunnels;
      auto path = co_await connect_udp(*outbound, dialer);
      if (!path) co_return path.error();
      if (stopped_) co_return Result<void>{};
      proxied_ = std::make_shared<MonProxySocket>(std::move(*path), deps_.context->counters());
      spawn(proxied_loop(proxied_), proxied_loop_.stop);
    }
    std::shared_ptr<MonProxySocket> socket = proxied_;
    auto sent = co_await socket->send(packet.target, packet.payload);
    if (!sent) {
      // A datagram the path cannot carry is dropped alone; any other failure
      // means the path is broken and is opened again for the next datagram.
      if (!sent.error().path_usable && proxied_ == socket) drop_proxied();
      co_return sent.error().error;
    }
    co_return Result<void>{};
  }

  Strand strand_;
  SocketAddr peer_;
  UdpAssociationDeps deps_;
  std::shared_ptr<UdpPacketChannel> packets_;
  std::shared_ptr<UdpQueueBudget> budget_;
  asio::steady_timer tick_;
  bool stopped_ = false;
  bool keep_alive_pending_ = false;

  LoopHandle packet_loop_;
  LoopHandle tick_loop_;
  Direct v4_;
  Direct v6_;
  std::shared_ptr<MonProxySocket> proxied_;
  LoopHandle proxied_loop_;
  std::vector<std::uint8_t> proxied_buffer_;
};

}  // namespace

UdpAssociation UdpAssociationContext::create(asio::any_io_executor executor, SocketAddr peer,
                                             const UdpAssociationDeps& deps) {
  auto packets = std::make_shared<UdpPacketChannel>(executor, kUdpPacketQueue);
  auto budget = std::make_shared<UdpQueueBudget>();
  auto assoc = std::make_shared<Assoc>(asio::make_strand(executor), peer, deps, packets, budget);
  // Everything the association touches lives on its strand, the start included.
  asio::post(assoc->strand(), [assoc] { assoc->start(); });
  return UdpAssociation(
      std::move(packets), [assoc] { asio::post(assoc->strand(), [assoc] { assoc->stop(); }); },
      std::move(budget));
}

}  // namespace zorvik
