/*
 * Relays SOCKS5 UDP datagrams both ways over one listening socket. Inbound, serve() reads a
 * datagram, parse_udp_request() splits off the header, and the table delivers the payload under
 * the sender's address. Outbound, send_to() wraps a reply with build_udp_reply() and sends it from
 * the same descriptor. The association table is used only by three loops on a single strand, so it
 * has no lock; associations reach it through the keep-alive channel.
 */
#include "inbound/socks/udp_relay_server.hpp"

#include "common/bytes.hpp"
#include "outbound/socks5/udp_relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <string>

namespace zorvik::socks {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

Result<UdpRequest> parse_udp_request(std::span<const std::uint8_t> datagram) {
  ByteCursor cursor(datagram);
  auto target = socks5::UdpAssociateHeader::read_from(cursor);
  if (!target) return target.error();
  // The header read succeeded, so the FRAG byte is there.
  if (datagram[2] != 0) {
    return Error(ErrorKind::unsupported,
                 "udp fragment " + std::to_string(datagram[2]) + " not supported");
  }
  // The payload is a view, so the result must not outlive the caller's datagram. An IPv4 header
  // takes 3 + 1 + 4 + 2 = 10 bytes, so a 12-byte datagram leaves 2 bytes of payload and a 10-byte
  // one a valid empty payload.
  return UdpRequest{std::move(*target), datagram.subspan(cursor.position())};
}

Result<std::vector<std::uint8_t>> build_udp_reply(const Address& source,
                                                  std::span<const std::uint8_t> payload) {
  Address shown = source;
  if (const SocketAddr* s = source.as_socket(); s != nullptr && s->is_ipv6()) {
    const auto& b = s->v6_bytes();
    const bool mapped = std::all_of(b.begin(), b.begin() + 10, [](auto x) { return x == 0; }) &&
                        b[10] == 0xFF && b[11] == 0xFF;
    if (mapped) shown = SocketAddr::v4({b[12], b[13], b[14], b[15]}, s->port());
  }
  std::vector<std::uint8_t> out;
  out.reserve(3 + shown.serialized_len() + payload.size());
  out.insert(out.end(), {0x00, 0x00, 0x00});
  if (auto w = write_address(shown, out); !w) {
    return Error(ErrorKind::invalid_input, "udp reply source has no SOCKS5 form");
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

asio::awaitable<Result<void>> Socks5UdpInboundWriter::send_to(
    SocketAddr peer, Address remote, std::span<const std::uint8_t> payload) {
  // Nothing in this body suspends, so `payload` is copied and sent in one go and the view is not
  // needed afterwards.
  auto datagram = build_udp_reply(remote, payload);
  if (!datagram) co_return datagram.error();
  // Association strands send concurrently while the relay's own task
  // receives on the socket; a plain non-blocking sendto on the descriptor is
  // safe from any thread, which an Asio operation on a shared socket object
  // is not.
  const auto ep = peer.udp_endpoint();
  const int fd = socket_->socket().native_handle();
  // MSG_DONTWAIT keeps a full send buffer from blocking the thread: the call fails at once and the
  // error is returned without a retry.
  const auto n = ::sendto(fd, datagram->data(), datagram->size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                          ep.data(), static_cast<socklen_t>(ep.size()));
  if (n < 0) co_return Error::from_errno(errno);
  co_return Result<void>{};
}

Socks5UdpServer::Socks5UdpServer(sys::UdpSocket socket, std::shared_ptr<const Context> context,
                                 std::shared_ptr<OutboundManager> outbounds,
                                 std::optional<std::size_t> capacity,
                                 std::optional<std::chrono::steady_clock::duration> ttl)
    : socket_(std::make_shared<sys::UdpSocket>(std::move(socket))),
      context_(std::move(context)),
      outbounds_(std::move(outbounds)),
      capacity_(capacity),
      ttl_(ttl.value_or(kUdpRelayTtl)) {}

Result<SocketAddr> Socks5UdpServer::local_addr() const {
  auto ep = socket_->local_addr();
  if (!ep) return ep.error();
  return SocketAddr(*ep);
}

asio::awaitable<Result<void>> Socks5UdpServer::run() {
  // The table, the keep-alive receiver and the receive buffer belong to one
  // strand; the associations run on strands of their own.
  auto strand = asio::make_strand(socket_->socket().get_executor());
  try {
    co_await asio::co_spawn(strand, serve(), asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    // Exceptions leaving serve() are rethrown at the co_await. This handler comes first because
    // system_error is also a std::exception, and the general one would lose its code.
    co_return Error::from_code(e.code());
  } catch (const std::exception& e) {
    co_return Error(ErrorKind::other, e.what());
  }
  co_return Result<void>{};
}

asio::awaitable<void> Socks5UdpServer::serve() {
  const auto executor = socket_->socket().get_executor();
  auto keep_alive = std::make_shared<UdpKeepAliveChannel>(executor, kUdpKeepAliveQueue);
  UdpAssociationDeps deps{context_, outbounds_, keep_alive,
                          std::make_shared<Socks5UdpInboundWriter>(socket_)};
  // The factory passes on the socket's own executor, not this strand, so associations do not queue
  // behind the receive loop.
  UdpAssociationTable<> table(capacity_, ttl_, [executor, deps](const SocketAddr& peer) {
    return UdpAssociationContext::create(executor, peer, deps);
  });

  auto receive = [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> buffer(kUdpRecvBuffer, 0);
    asio::steady_timer pause(co_await asio::this_coro::executor);
    auto& raw = socket_->socket();
    boost::system::error_code ignored;
    // Without this, receive_from on an empty socket would block the thread instead of returning
    // would_block.
    raw.non_blocking(true, ignored);
    std::size_t burst = 0;
    for (;;) {
      // Datagrams already queued are read straight away; only an empty
      // socket is waited on.
      boost::system::error_code ec;
      asio::ip::udp::endpoint from;
      const std::size_t n = raw.receive_from(asio::buffer(buffer), from, 0, ec);
      if (ec == asio::error::would_block) {
        // This waits for readiness only and reads nothing; on success the loop goes round to
        // receive_from, on failure it falls into the error branch below.
        auto [wait_ec] = co_await raw.async_wait(asio::ip::udp::socket::wait_read,
                                                 asio::as_tuple(asio::use_awaitable));
        ec = wait_ec;
        if (!ec) continue;
      }
      if (ec) {
        if ((co_await asio::this_coro::cancellation_state).cancelled() !=
            asio::cancellation_type::none) {
          co_return;
        }
        // The pause keeps a lasting socket error from turning the loop into a busy spin.
        pause.expires_after(std::chrono::seconds(1));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      // The request's payload points into `buffer`, which the next receive_from overwrites, so it
      // is valid for this round only.
      auto request = parse_udp_request(std::span(buffer.data(), n));
      if (!request) continue;  // malformed or fragmented: dropped
      (void)table.deliver(SocketAddr(from), std::move(request->target), request->payload);
      // A busy socket gives the keep-alive and sweep loops a turn now and then.
      if (++burst == 64) {
        burst = 0;
        // Posting queues the rest of this coroutine behind work already waiting on the strand.
        // Dropped datagrams skip the count through `continue`.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
    }
  };
  auto refresh = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto [ec, peer] = co_await keep_alive->async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      table.keep_alive(peer);
    }
  };
  auto sweep = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      table.sweep();
      // With a ttl_ of 300 s, an entry last used 1 s after one sweep has been idle for only 299 s
      // at the next.
      timer.expires_after(ttl_);
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  };
  // Three long-lived loops on this strand, started once: none of them is
  // restarted between datagrams, so no receive is ever abandoned.
  co_await (receive() || refresh() || sweep());
  // The loops hold the table by reference; operator|| returns only after all three have finished,
  // so nothing else is using it here.
  table.clear();
}

Socks::UdpRelay udp_relay_of(std::shared_ptr<Socks5UdpServer> server) {
  // The closure shares ownership of the server, but the coroutine from run() holds only `this`, so
  // the closure must outlive it.
  return [server]() { return server->run(); };
}

}  // namespace zorvik::socks
