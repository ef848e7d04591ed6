/*
 * Carries proxied UDP datagrams over a Boost.Asio socket, encrypting on the way out and decrypting
 * on the way in. A send advances the session's packet counter, has the codec build the packet in a
 * member buffer and hands that to the path. A receive fills the caller's buffer from the path and
 * opens the packet there. Failures travel back as Result values at each step.
 */
#include "outbound/shadowsocks/udp_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <limits>

namespace zorvik::shadowsocks {
namespace {

namespace asio = boost::asio;
// Completion yields the error code as a value instead of throwing, so the coroutines below can
// turn it into a Result.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Neither call names an endpoint, so the socket must be connected before it is moved in.
class UdpPath final : public DatagramPath {
 public:
  explicit UdpPath(asio::ip::udp::socket s) noexcept : socket_(std::move(s)) {}

  asio::awaitable<Result<std::size_t>> send(std::span<const std::uint8_t> data) override {
    auto [ec, n] = co_await socket_.async_send(asio::buffer(data.data(), data.size()), use_tuple);
    if (ec) co_return Error::from_code(ec);
    co_return n;
  }

  asio::awaitable<Result<std::size_t>> recv(std::span<std::uint8_t> buffer) override {
    auto [ec, n] =
        co_await socket_.async_receive(asio::buffer(buffer.data(), buffer.size()), use_tuple);
    if (ec) co_return Error::from_code(ec);
    co_return n;
  }

 private:
  asio::ip::udp::socket socket_;
};

}  // namespace

std::unique_ptr<DatagramPath> make_udp_path(asio::ip::udp::socket connected) {
  return std::make_unique<UdpPath>(std::move(connected));
}

ShadowsocksProxySocket::ShadowsocksProxySocket(UdpPacketCodec codec,
                                               std::unique_ptr<DatagramPath> path) noexcept
    : codec_(std::move(codec)), path_(std::move(path)), session_id_(generate_client_session_id()) {}

// The path is taken by value, so it is destroyed when the codec cannot be created.
Result<ShadowsocksProxySocket> ShadowsocksProxySocket::from_socket(
    const ShadowsocksCodec& codec, std::unique_ptr<DatagramPath> path) {
  auto packets = UdpPacketCodec::create(codec.method, codec.key, codec.identity_keys);
  if (!packets) return packets.error();
  return ShadowsocksProxySocket(std::move(*packets), std::move(path));
}

asio::awaitable<Result<std::size_t>> ShadowsocksProxySocket::send(
    const Address& target, std::span<const std::uint8_t> payload) {
  // The counter moves before the packet is built: a session's packet ids never repeat, and the
  // last id of a session is followed by a new session starting at 1.
  if (packet_id_ == std::numeric_limits<std::uint64_t>::max()) {
    session_id_ = generate_client_session_id();
    packet_id_ = 1;
  } else {
    // An id is spent even if building or sending then fails. From 2^64-2 this gives 2^64-1, and
    // the next call takes the branch above.
    ++packet_id_;
  }
  PacketControl control;
  control.client_session_id = session_id_;
  control.packet_id = packet_id_;
  if (auto built = codec_.encrypt_send_buffer(target, control, payload, send_buffer_); !built)
    co_return built.error();
  // The path reads send_buffer_ while this coroutine is suspended, so a second send must not start
  // before this one ends.
  auto sent = co_await path_->send(send_buffer_);
  if (!sent) co_return sent.error();
  // The caller's payload size, not the length of the encrypted datagram.
  co_return payload.size();
}

asio::awaitable<Result<ReceivedDatagram>> ShadowsocksProxySocket::recv(
    std::span<std::uint8_t> buffer) {
  auto n = co_await path_->recv(buffer);
  if (!n) co_return n.error();
  // Only the n received bytes are opened; the buffer needs room for the whole encrypted packet,
  // not just its payload.
  auto opened = codec_.decrypt_recv_buffer(buffer.first(*n));
  if (!opened) co_return opened.error().to_error();
  // A packet without control fields leaves the earlier ones in place.
  if (opened->control) last_control_ = *opened->control;
  co_return ReceivedDatagram{opened->payload_len, std::move(opened->source)};
}

}  // namespace zorvik::shadowsocks
