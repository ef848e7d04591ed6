// The client side of Shadowsocks over UDP for one UDP association: each send turns a target
// and a payload into exactly one encrypted datagram to the server, each receive turns one
// datagram from the server back into its source address and payload.
//
// 2022 methods: the socket draws a non-zero client session id when it is made and counts its
// packets; when the packet id would pass 2^64-1 it starts a new session (new id, packet id 1).
// A packet that fails to open is reported to the caller and leaves the socket unchanged.
#pragma once

#include "common/address/address.hpp"
#include "common/error.hpp"
#include "outbound/shadowsocks/cipher.hpp"
#include "outbound/shadowsocks/udp_packet.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace zorvik::shadowsocks {

// The datagram path beneath the socket, connected to the server: one buffer per datagram.
class DatagramPath {
 public:
  virtual ~DatagramPath() = default;
  // Sends the whole buffer as one datagram; returns its length.
  virtual boost::asio::awaitable<Result<std::size_t>> send(std::span<const std::uint8_t> data) = 0;
  // Receives one datagram into buffer; returns its length.
  virtual boost::asio::awaitable<Result<std::size_t>> recv(std::span<std::uint8_t> buffer) = 0;
};

// A path over a UDP socket that is already connected to the server.
std::unique_ptr<DatagramPath> make_udp_path(boost::asio::ip::udp::socket connected);

struct ReceivedDatagram {
  std::size_t payload_len = 0;  // the payload starts at the caller's buffer's first byte
  Address source;
};

class ShadowsocksProxySocket {
 public:
  // Copies the user key, shares the identity keys and draws a client session id; the packet id
  // starts at 1, so the first datagram carries 2. Fails (invalid_input) only when an identity
  // key does not have the method's key length, which the packet form needs.
  static Result<ShadowsocksProxySocket> from_socket(const ShadowsocksCodec& codec,
                                                    std::unique_ptr<DatagramPath> path);

  ShadowsocksProxySocket(ShadowsocksProxySocket&&) noexcept = default;
  ShadowsocksProxySocket& operator=(ShadowsocksProxySocket&&) noexcept = default;

  // One datagram to the server for `target`; returns the payload length. A target name over
  // 255 bytes is refused before anything is sent; the path's errors pass through unchanged.
  boost::asio::awaitable<Result<std::size_t>> send(const Address& target,
                                                  std::span<const std::uint8_t> payload);

  // One datagram from the server, opened in place in `buffer`. A packet that does not open or
  // parse fails with kind invalid_data and the protocol error's text; the path's errors pass
  // through unchanged.
  boost::asio::awaitable<Result<ReceivedDatagram>> recv(std::span<std::uint8_t> buffer);

  ShadowsocksMethod method() const noexcept { return codec_.method(); }
  std::uint64_t client_session_id() const noexcept { return session_id_; }
  std::uint64_t packet_id() const noexcept { return packet_id_; }
  // The session fields of the last 2022 packet received.
  const PacketControl& last_control() const noexcept { return last_control_; }

  // Moves the packet counter, so that tests can reach the end of a session.
  void set_packet_id_for_test(std::uint64_t id) noexcept { packet_id_ = id; }

 private:
  ShadowsocksProxySocket(UdpPacketCodec codec, std::unique_ptr<DatagramPath> path) noexcept;

  UdpPacketCodec codec_;
  std::unique_ptr<DatagramPath> path_;
  std::uint64_t session_id_;
  std::uint64_t packet_id_ = 1;
  PacketControl last_control_;
  Bytes send_buffer_;
};

}  // namespace zorvik::shadowsocks
