// The process-wide lwIP stack and the network interfaces registered on it.
//
// lwIP keeps global state and is not thread-safe, so the process has exactly one stack:
// `lwip_init` runs once, every lwIP call made anywhere in the engine holds `lwip::Lock` (one
// process-wide recursive mutex), and one timer thread calls `sys_check_timeouts` every 250 ms
// while at least one interface is registered. Callbacks that lwIP makes (and the callbacks of
// `InterfaceOptions`) run with the lock held; they must not block and must not wait for
// anything that itself needs the lock on another thread.
//
// Several users share the stack, each with interfaces of its own (the tun inbound has one, each
// Kelmor tunnel has one; two tunnels may carry the same inner address). lwIP routes and matches
// by address, so it never sees the addresses used outside: every interface gets a private
// address block (240.S.0.0/16 and fd5a:7a76:0:S::/64 for slot S), and packets are rewritten on
// the way in and out:
//
// - Mode::terminate_all (the tun device): lwIP answers every destination. A packet from
//   application A to destination D enters lwIP as coming from a flow address F (one per (A, D)
//   pair, inside the interface's block; ports unchanged) to the interface's own address. The
//   TCP listener or UDP PCB for the destination port is made on first use. Packets lwIP sends
//   from the interface's address to F leave as coming from D to A, so the application sees its
//   replies from the address it talked to. Accepted connections and received datagrams are
//   reported with A and D. Flow addresses that no lwIP connection uses and that carried nothing
//   for `flow_idle` are released.
// - Mode::own_address (a tunnel with an inner address): lwIP owns only the tunnel's inner
//   address. Packets to it enter lwIP addressed to the interface's private address; packets
//   lwIP sends from that address leave from the inner address. Everything else entering is
//   dropped (lwIP would forward it otherwise).
//
// How a second user (the Kelmor tunnel) registers its interface:
//
//     lwip::InterfaceOptions o;
//     o.mode = lwip::Mode::own_address;
//     o.own_v4 = inner_address;                    // as the tunnel's server assigned it
//     o.mtu = mtu;
//     o.output = [tunnel](std::span<const std::uint8_t> packet) { tunnel->queue(packet); };
//     auto iface = lwip::Interface::add(std::move(o));          // Result<std::unique_ptr<...>>
//     ... for every packet from the tunnel: (*iface)->input(packet);
//     ... user-space sockets: under lwip::Lock, udp_new_ip_type(IPADDR_TYPE_V4),
//         (*iface)->bind(pcb) and udp_bind(pcb, (*iface)->lwip_v4(), port); then udp_sendto.
//
// `bind` ties the PCB to the interface (lwIP then sends through it whatever the destination),
// and `lwip_v4` is the private address lwIP knows the interface by. The interface is removed
// when its object is destroyed; remove the PCBs made on it first.
#pragma once

#include "common/address/address.hpp"
#include "common/error.hpp"
#include "common/lwip/packet.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

struct tcp_pcb;
struct udp_pcb;
struct netif;
struct ip_addr;

namespace zorvik::lwip {

// Holds the process-wide lwIP lock for its lifetime (recursive: callbacks may take it again).
class Lock {
 public:
  Lock();
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
};

// Runs `lwip_init` once (also done by Interface::add). Safe from any thread.
void ensure_initialized();

// lwIP's protocol control blocks, counted under the lock (for leak checks).
struct PcbCounts {
  std::size_t tcp_active = 0;
  std::size_t tcp_time_wait = 0;
  std::size_t tcp_listen = 0;
  std::size_t tcp_bound = 0;
  std::size_t udp = 0;
};
PcbCounts pcb_counts();

enum class Mode { terminate_all, own_address };

struct InterfaceOptions {
  Mode mode = Mode::terminate_all;
  std::uint16_t mtu = 1500;
  // own_address: the inner addresses the far side knows (at least one).
  std::optional<SocketAddr::V4Bytes> own_v4;
  std::optional<SocketAddr::V6Bytes> own_v6;
  // Every packet lwIP sends out of the interface, rewritten to the outside addresses. Called
  // with the lock held; copy the bytes, never block.
  std::function<void(std::span<const std::uint8_t>)> output;
  // terminate_all: a new TCP connection from `src` (the application) to `dst`. Called with the
  // lock held. Return true after taking the PCB over (its arg and callbacks); on false the core
  // aborts it (a reset to the application).
  std::function<bool(tcp_pcb*, const SocketAddr& src, const SocketAddr& dst)> on_tcp_accept;
  // terminate_all: a datagram from `src` to `dst`. Called with the lock held; the payload is
  // only valid during the call.
  std::function<void(std::span<const std::uint8_t> payload, const SocketAddr& src,
                     const SocketAddr& dst)>
      on_udp;
  // terminate_all: flow addresses carrying nothing for this long, and used by no lwIP
  // connection, are released.
  std::chrono::steady_clock::duration flow_idle = std::chrono::seconds(330);
  // terminate_all: most (application, destination) pairs per address family.
  std::size_t max_flows = 65000;
};

class Interface {
 public:
  // Registers a network interface; the error when no slot, address or lwIP netif is left.
  static Result<std::unique_ptr<Interface>> add(InterfaceOptions options);
  ~Interface();
  Interface(const Interface&) = delete;
  Interface& operator=(const Interface&) = delete;

  // One IP packet from the device or tunnel. Takes the lock. A packet that cannot be
  // translated (not TCP or UDP, a fragment, not addressed to this interface in own_address
  // mode) is dropped with an invalid-data error; a buffer or lwIP failure is an error too.
  Result<void> input(std::span<const std::uint8_t> packet);

  // terminate_all: sends `payload` as one UDP datagram that the application at `dst` sees
  // coming from `src` (same family). Takes the lock. The payload is not copied before lwIP
  // builds the packet.
  Result<void> send_udp(std::span<const std::uint8_t> payload, const SocketAddr& src,
                        const SocketAddr& dst);

  // own_address: the private addresses lwIP knows the interface by (bind PCBs to these), and
  // the binding of a PCB to this interface. Call with the lock held.
  const ip_addr* lwip_v4() const;
  const ip_addr* lwip_v6() const;
  void bind(tcp_pcb* pcb);
  void bind(udp_pcb* pcb);

  // terminate_all: flow addresses in use (both families). Takes the lock.
  std::size_t flow_count() const;
  // Releases idle flow addresses as of `now` (the timer does this every few seconds; tests
  // call it with their own clock). Takes the lock.
  void sweep_flows(std::chrono::steady_clock::time_point now);

  struct State;

 private:
  explicit Interface(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace zorvik::lwip
