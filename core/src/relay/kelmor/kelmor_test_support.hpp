// Test helpers of the Kelmor tunnel: a fake user-space stack that records
// what the tunnel asks of it, a scripted gateway on a loopback UDP socket that
// builds and reads packets from the wire layout directly, and a loop that
// runs an io_context while moving the manual clock.
#pragma once

#include "common/crypto/digest.hpp"
#include "relay/kelmor/clock.hpp"
#include "relay/kelmor/stack.hpp"
#include "relay/kelmor/tunnel.hpp"
#include "zorvik/build_settings.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace zorvik::kelmor::testing {

using Bytes = std::vector<std::uint8_t>;

// ---- fake stack ----

struct FakeSocket {
  bool udp = false;
  TcpState state = TcpState::SynSent;
  Endpoint4 local, remote;
  Bytes rx, tx;
  bool fin = false;
  int aborts = 0;
  Waker recv_waker, send_waker;
  std::uint16_t port = 0;
  bool closed = false;
};

struct FakeStackState {
  std::vector<std::pair<Ipv4, Ipv4>> interfaces;
  std::vector<Bytes> received;      // packets the stack was given
  std::vector<Bytes> to_send;       // packets the stack emits at its next poll
  std::optional<std::uint64_t> delay;
  std::map<SocketHandle, FakeSocket> sockets;
  std::vector<SocketHandle> removed;
  int polls = 0;
  int aborts = 0;
  int connects = 0;      // tcp_connect calls
  int ports_in_use = 0;  // the next this many tcp_connect calls find their local port held
};

class FakeStack : public NetStack {
 public:
  explicit FakeStack(std::shared_ptr<FakeStackState> s) : s_(std::move(s)) {}
  void set_interface(Ipv4 a, Ipv4 g) override { s_->interfaces.emplace_back(a, g); }
  void poll(std::uint64_t, QueueDevice& dev) override {
    ++s_->polls;
    for (auto& r : dev.rx) s_->received.emplace_back(r.packet.begin(), r.packet.begin() + r.length);
    dev.rx.clear();
    for (auto& p : s_->to_send) dev.tx.push_back(p);
    s_->to_send.clear();
  }
  std::optional<std::uint64_t> poll_delay(std::uint64_t) override { return s_->delay; }
  StackResult<SocketHandle> tcp_connect(Endpoint4 local, Endpoint4 remote) override {
    if (remote.port == 0 || remote.ip == Ipv4{}) return StackError{"unaddressable destination"};
    ++s_->connects;
    if (s_->ports_in_use > 0) {
      --s_->ports_in_use;
      return StackError{"local port in use", true};
    }
    const SocketHandle h = next_++;
    auto& k = s_->sockets[h];
    k.local = local;
    k.remote = remote;
    return h;
  }
  TcpState tcp_state(SocketHandle h) override { return s_->sockets[h].state; }
  std::size_t tcp_recv_queued(SocketHandle h) override { return s_->sockets[h].rx.size(); }
  std::size_t tcp_recv(SocketHandle h, std::span<std::uint8_t> out) override {
    auto& rx = s_->sockets[h].rx;
    const std::size_t n = std::min(out.size(), rx.size());
    std::copy_n(rx.begin(), n, out.begin());
    rx.erase(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  bool tcp_fin_received(SocketHandle h) override { return s_->sockets[h].fin; }
  std::size_t tcp_send(SocketHandle h, std::span<const std::uint8_t> d) override {
    auto& tx = s_->sockets[h].tx;
    const std::size_t n = std::min<std::size_t>(d.size(), 65536 - tx.size());
    tx.insert(tx.end(), d.begin(), d.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  void tcp_close(SocketHandle h) override {
    auto& k = s_->sockets[h];
    if (k.state == TcpState::Established) k.state = TcpState::FinWait1;
    else if (k.state == TcpState::CloseWait) k.state = TcpState::LastAck;
    else if (k.state == TcpState::SynSent) k.state = TcpState::Closed;
  }
  void tcp_abort(SocketHandle h) override {
    auto& k = s_->sockets[h];
    k.state = TcpState::Closed;
    ++k.aborts;
    ++s_->aborts;
  }
  void set_recv_waker(SocketHandle h, Waker w) override { s_->sockets[h].recv_waker = std::move(w); }
  void set_send_waker(SocketHandle h, Waker w) override { s_->sockets[h].send_waker = std::move(w); }
  void wake_both(SocketHandle h) override {
    auto& k = s_->sockets[h];
    if (auto w = std::exchange(k.recv_waker, nullptr)) w();
    if (auto w = std::exchange(k.send_waker, nullptr)) w();
  }
  StackResult<SocketHandle> udp_bind(std::uint16_t port) override {
    const SocketHandle h = next_++;
    auto& k = s_->sockets[h];
    k.udp = true;
    k.port = port;
    return h;
  }
  bool udp_can_send(SocketHandle, std::size_t) override { return true; }
  bool udp_send(SocketHandle h, std::span<const std::uint8_t> d, Endpoint4) override {
    auto& tx = s_->sockets[h].tx;
    tx.insert(tx.end(), d.begin(), d.end());
    return true;
  }
  std::optional<std::pair<std::size_t, Endpoint4>> udp_peek(SocketHandle) override {
    return std::nullopt;
  }
  std::size_t udp_recv(SocketHandle, std::span<std::uint8_t>) override { return 0; }
  void udp_close(SocketHandle h) override {
    s_->sockets[h].closed = true;
    wake_both(h);
  }
  void remove(SocketHandle h) override {
    s_->removed.push_back(h);
    s_->sockets.erase(h);
  }

 private:
  std::shared_ptr<FakeStackState> s_;
  SocketHandle next_ = 1;
};

// ---- scripted gateway ----

inline std::array<std::uint8_t, 16> tag_of(const std::uint8_t* head) {
  Bytes in(head, head + 8);
  in.push_back(static_cast<std::uint8_t>(settings::kelmor_tag >> 8));
  in.push_back(static_cast<std::uint8_t>(settings::kelmor_tag & 0xff));
  return crypto::md5(in);
}

inline Bytes gw_packet(std::uint8_t type, const SessionId& sid, const Bytes& body, bool tag = true) {
  Bytes p{type, 0};
  p.insert(p.end(), sid.begin(), sid.end());
  if (tag) {
    const auto t = tag_of(p.data());
    p.insert(p.end(), t.begin(), t.end());
  }
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

// A well-formed IPv4 header (20 bytes, no payload) to `dst`, checksum set.
inline Bytes ipv4_packet(Ipv4 dst, std::size_t payload = 0, std::uint8_t fill = 0xAB) {
  const std::size_t total = 20 + payload;
  Bytes p(total, fill);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = static_cast<std::uint8_t>(total >> 8);
  p[3] = static_cast<std::uint8_t>(total);
  p[4] = p[5] = p[6] = p[7] = 0;
  p[8] = 64;
  p[9] = 17;
  p[10] = p[11] = 0;
  p[12] = 10, p[13] = 9, p[14] = 9, p[15] = 9;
  std::memcpy(p.data() + 16, dst.data(), 4);
  std::uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += (p[i] << 8) | p[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  const auto c = static_cast<std::uint16_t>(~sum);
  p[10] = static_cast<std::uint8_t>(c >> 8);
  p[11] = static_cast<std::uint8_t>(c);
  return p;
}

class ScriptedGateway {
 public:
  ScriptedGateway() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~ScriptedGateway() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

  // The next datagram from the client, if one is queued.
  std::optional<Bytes> try_recv() {
    Bytes b(70000);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n =
        ::recvfrom(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    peer_ = from;
    has_peer_ = true;
    b.resize(static_cast<std::size_t>(n));
    return b;
  }
  void send(const Bytes& p) {
    ASSERT_TRUE(has_peer_);
    ::sendto(fd_, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&peer_), sizeof peer_);
  }
  // OPENACK with the given attributes.
  static Bytes ack_body(Ipv4 ip, std::optional<Ipv4> gw = {}, std::uint8_t method = 1,
                        std::optional<std::uint16_t> mtu = {}) {
    Bytes b{4, 6, ip[0], ip[1], ip[2], ip[3]};
    if (gw) b.insert(b.end(), {6, 6, (*gw)[0], (*gw)[1], (*gw)[2], (*gw)[3]});
    b.insert(b.end(), {8, 3, method});
    if (mtu) b.insert(b.end(), {3, 4, static_cast<std::uint8_t>(*mtu >> 8),
                                static_cast<std::uint8_t>(*mtu)});
    return b;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  sockaddr_in peer_{};
  bool has_peer_ = false;
};

// Runs `io` and moves the manual clock by `step` until `done` holds or
// `limit` of virtual time has passed; true when it held. Each step gives
// the loop a moment of real time to take what became ready.
inline bool step_until(boost::asio::io_context& io, const std::function<bool()>& done,
                       Clock::duration limit, Clock::duration step = std::chrono::milliseconds(50)) {
  const auto end = Clock::now() + limit;
  for (;;) {
    for (int i = 0; i < 3; ++i) {
      io.restart();
      io.run_for(std::chrono::milliseconds(1));
    }
    if (done()) return true;
    if (Clock::now() >= end) return false;
    Clock::advance(step);
  }
}

// Opens a tunnel with a frame of its own (the parameters live in it).
inline boost::asio::awaitable<Result<std::shared_ptr<KelmorTunnel>>> open_tunnel_owned(Params p) {
  co_return co_await KelmorTunnel::open(p, Dial{});
}

// Logs in as "u" to the scripted gateway `gw`, which accepts with session
// `sid` and tunnel address `ip`; the tunnel, or null after a test failure.
inline std::shared_ptr<KelmorTunnel> login_to_scripted(boost::asio::io_context& io, ScriptedGateway& gw,
                                                       const SessionId& sid, const Ipv4& ip) {
  std::optional<Result<std::shared_ptr<KelmorTunnel>>> r;
  boost::asio::co_spawn(io,
                        open_tunnel_owned(Params{Address(SocketAddr::v4({127, 0, 0, 1}, gw.port())), "u",
                                                 "p", "", Method::None, 1400}),
                        [&](std::exception_ptr, auto v) { r.emplace(std::move(v)); });
  const bool done = step_until(io, [&] {
    if (auto p = gw.try_recv()) gw.send(gw_packet(wire::kOpenAck, sid, ScriptedGateway::ack_body(ip, {}, 0)));
    return r.has_value();
  }, std::chrono::seconds(3));
  if (!done || !*r) {
    ADD_FAILURE() << "no login to the scripted gateway";
    return nullptr;
  }
  return **r;
}

}  // namespace zorvik::kelmor::testing
