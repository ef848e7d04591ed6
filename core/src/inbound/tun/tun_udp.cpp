/*
 * Sends datagrams back to the application through the tun and relays DNS queries to a local
 * server. The writers choose a source address, bring it to the application's address family with
 * match_family and pass it to the shared UdpSender, which uses the interface under the lwIP lock.
 * resolve_one races one relay against a time limit and, when no reply was delivered, answers with
 * the SERVFAIL that servfail_for builds. After UdpSender::close, sends fail with broken_pipe.
 */
#include "inbound/tun/tun_udp.hpp"

#include "app/dns/message/message.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zorvik::tun {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Returns the source in the destination's family, since both addresses of an IP packet must share
// one. An IPv4 source moves into bytes 12 to 15 behind two 0xff bytes; the way back works only for
// that form. The port is kept.
Result<SocketAddr> match_family(const SocketAddr& source, const SocketAddr& destination) {
  if (destination.is_ipv6() && source.is_ipv4()) {
    const auto b = source.v4_bytes();
    SocketAddr::V6Bytes m{};
    m[10] = m[11] = 0xff;
    std::copy(b.begin(), b.end(), m.begin() + 12);
    return SocketAddr::v6(m, source.port());
  }
  if (destination.is_ipv4() && source.is_ipv6()) {
    const auto& b = source.v6_bytes();
    const bool mapped = std::all_of(b.begin(), b.begin() + 10, [](auto x) { return x == 0; }) &&
                        b[10] == 0xff && b[11] == 0xff;
    if (!mapped) return Error(ErrorKind::invalid_data, "source and destination type unmatch");
    return SocketAddr::v4({b[12], b[13], b[14], b[15]}, source.port());
  }
  return source;
}

Result<void> UdpSender::send(std::span<const std::uint8_t> payload, const SocketAddr& from,
                             const SocketAddr& to) {
  // The lock covers the check and the send together, so close cannot take the interface away in
  // between.
  lwip::Lock lock;
  if (!iface_) return Error(ErrorKind::broken_pipe, "tun closed");
  return iface_->send_udp(payload, from, to);
}

void UdpSender::close() {
  std::shared_ptr<lwip::Interface> last;
  {
    lwip::Lock lock;
    // The move leaves iface_ null, which is what send tests for; a second close finds nothing to
    // release.
    last = std::move(iface_);
  }
  // The interface (if this was its last holder) goes outside the lock.
}

asio::awaitable<Result<void>> UdpTunInboundWriter::send_to(SocketAddr peer, Address remote,
                                                           std::span<const std::uint8_t> payload) {
  const SocketAddr* from = remote.as_socket();
  if (from == nullptr) {
    co_return Error(ErrorKind::invalid_input, "tun destination must not be an domain name address");
  }
  auto matched = match_family(*from, peer);
  if (!matched) co_return matched.error();
  co_return sender_->send(payload, *matched, peer);
}

asio::awaitable<Result<void>> FakeSourceWriter::send_to(SocketAddr peer, Address,
                                                        std::span<const std::uint8_t> payload) {
  // The remote address is ignored: the application sent to the fake address and expects the answer
  // from there.
  auto matched = match_family(fake_, peer);
  if (!matched) co_return matched.error();
  {
    std::lock_guard lk(mu_);
    const auto now = std::chrono::steady_clock::now();
    // Limits reports to one per second: after a report, a reply 0.4 s later is sent without one.
    // report_ runs with mu_ held, so it must not lock mu_ again.
    if (report_ && now - last_report_ >= std::chrono::seconds(1)) {
      last_report_ = now;
      report_();
    }
  }
  co_return sender_->send(payload, *matched, peer);
}

Result<std::vector<std::uint8_t>> servfail_for(std::span<const std::uint8_t> query) {
  auto parsed = dns::parse(query);
  if (!parsed) return Error(ErrorKind::invalid_data, "bad dns query: " + parsed.error().to_string());
  dns::Message reply;
  reply.header.id = parsed->header.id;
  reply.header.opcode = parsed->header.opcode;
  reply.header.qr = true;
  reply.header.rd = parsed->header.rd;
  reply.header.ra = true;
  reply.header.rcode = dns::Rcode::serv_fail;
  // Only the first question is echoed; a query without questions gets a reply without any.
  if (!parsed->questions.empty()) reply.questions.push_back(parsed->questions.front());
  auto wire = dns::encode(reply);
  if (!wire) return Error(ErrorKind::invalid_data, "encode dns response: " + wire.error().to_string());
  return std::move(*wire);
}

namespace {

// The relay itself: the server's reply delivered, or the first error.
asio::awaitable<Result<void>> relay_once(const DnsRelay& relay, UdpSender& sender,
                                         std::span<const std::uint8_t> query) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::socket socket(ex);
  boost::system::error_code ec;
  const auto server = relay.local_dns.udp_endpoint();
  socket.open(server.protocol(), ec);
  // Port 0 takes any free port. Each relay has its own socket, so replies to concurrent queries
  // cannot mix.
  if (!ec) socket.bind(asio::ip::udp::endpoint(server.protocol(), 0), ec);
  if (ec) co_return Error::from_code(ec);
  auto [send_ec, sent] = co_await socket.async_send_to(asio::buffer(query.data(), query.size()),
                                                       server, asio::as_tuple(asio::use_awaitable));
  if (send_ec) co_return Error::from_code(send_ec);
  if (sent != query.size()) {
    co_return Error(ErrorKind::other, "tun dns dispatch request,send to dns server failed");
  }
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    asio::ip::udp::endpoint from;
    auto [recv_ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), from,
                                                           asio::as_tuple(asio::use_awaitable));
    if (recv_ec) co_return Error::from_code(recv_ec);
    if (SocketAddr(from) != relay.local_dns) continue;  // not the server: ignored
    // The reply must appear to come from the tun's DNS address, which the application asked, not
    // from the local server.
    auto source = match_family(relay.tun_dns, relay.app);
    if (!source) co_return source.error();
    co_return sender.send(std::span(buffer.data(), n), *source, relay.app);
  }
}

}  // namespace

asio::awaitable<Result<void>> resolve_one(DnsRelay relay, std::shared_ptr<UdpSender> sender,
                                          std::vector<std::uint8_t> query) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(relay.limit);
  // A relay that returns an error also ends the race, because it completed without throwing. The
  // relay borrows query and *sender, which this coroutine keeps alive.
  auto outcome = co_await (relay_once(relay, *sender, query) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  Result<void> result = Error(ErrorKind::timed_out, "tun dns handle timeout");
  // Index 0 means the relay finished first; otherwise the timeout error set above stands.
  if (outcome.index() == 0) result = std::get<0>(outcome);
  if (result) co_return result;
  // Answer SERVFAIL ourselves; a query that does not read gets nothing.
  auto answer = servfail_for(query);
  if (!answer) co_return answer.error();
  auto source = match_family(relay.tun_dns, relay.app);
  // The outcome of this send is dropped on purpose: the caller gets the error that made the
  // SERVFAIL necessary.
  if (source) (void)sender->send(*answer, *source, relay.app);
  co_return result;
}

}  // namespace zorvik::tun
