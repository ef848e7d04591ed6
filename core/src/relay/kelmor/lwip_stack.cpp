/*
 * Carries packets between a tunnel's queue device and lwIP, and keeps one record per socket for
 * the streams above. Inbound packets enter through poll, pass the fragment joiner and go into
 * lwIP, whose callbacks copy the payload into the socket record and fire its wakers; the receive
 * methods later read from that record. Outbound data goes from the send methods into lwIP, whose
 * output callback fills the outbox that the next poll empties into the device. A record outlives
 * its PCB: once the pointer is null, its final state and buffered bytes still answer. No socket
 * can be opened until set_interface has succeeded.
 */
#include "relay/kelmor/lwip_stack.hpp"

#include "common/lwip/lwip_core.hpp"

#include <lwip/ip_addr.h>
#include <lwip/pbuf.h>
#include <lwip/priv/tcp_priv.h>
#include <lwip/tcp.h>
#include <lwip/udp.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

namespace zorvik::kelmor {
namespace {

constexpr std::size_t kUdpSlots = 64;
constexpr std::size_t kUdpBytes = 65536;
constexpr std::size_t kMaxOutbox = 8192;
constexpr std::size_t kMaxReassemblies = 16;
// Counted from a packet's first fragment to arrive; later fragments do not extend it.
constexpr std::uint64_t kReassemblyLifeUs = 5'000'000;
// Milliseconds, used both for the quiet time before the first probe and for the gap between
// probes.
constexpr u16_t kKeepAliveMs = 15000;
// The user time-out: a connection whose sent data has stayed unacknowledged
// this long is aborted (lwIP's own retransmission limit runs on its own,
// real-time clock and takes longer).
constexpr std::uint64_t kUserTimeoutUs = 120'000'000;

ip_addr_t to_lwip(const Ipv4& ip) {
  ip_addr_t a;
  IP_ADDR4(&a, ip[0], ip[1], ip[2], ip[3]);
  return a;
}

Ipv4 from_lwip(const ip_addr_t& a) {
  const u32_t v = ip4_addr_get_u32(ip_2_ip4(&a));  // network order in memory
  Ipv4 out;
  std::memcpy(out.data(), &v, 4);
  return out;
}

// The Internet checksum over big-endian 16-bit words. Carries are folded until none is left, which
// can take two rounds: 0x2FFFE becomes 0x10000, then 1, and the result is 0xFFFE. A last odd byte
// would be left out, but IPv4 header lengths are multiples of four.
std::uint16_t ip_checksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += (std::uint32_t{p[i]} << 8) | p[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// Joins IPv4 fragments into whole packets.
class Reassembler {
 public:
  // The packet itself when it is no fragment; a whole packet when this
  // fragment completed one; nothing otherwise.
  std::optional<crypto::Bytes> add(crypto::Bytes pkt, std::size_t len, std::uint64_t now_us) {
    pkt.resize(len);
    const std::size_t ihl = static_cast<std::size_t>(pkt[0] & 0x0F) * 4;
    if (ihl < 20 || ihl > len) return std::nullopt;
    // The top bits are flags and the low 13 bits count units of 8 bytes. The bytes 20 B9 give
    // 0x20B9: more fragments follow, and the offset is 185 * 8 = 1480.
    const std::uint16_t frag = static_cast<std::uint16_t>((pkt[6] << 8) | pkt[7]);
    const bool more = (frag & 0x2000) != 0;
    const std::size_t offset = std::size_t{frag & 0x1FFFu} * 8;
    if (!more && offset == 0) return pkt;
    // Expiry has no timer of its own; it runs whenever a fragment arrives. The subtraction is
    // unsigned, so now_us must not go backwards between calls.
    std::erase_if(pending_, [&](const Pending& p) { return now_us - p.started > kReassemblyLifeUs; });
    Key key{};
    std::memcpy(key.data(), pkt.data() + 12, 8);
    // Fragments belong together when source, destination, identification and protocol all agree.
    key[8] = pkt[4], key[9] = pkt[5], key[10] = pkt[9];
    auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.key == key; });
    if (it == pending_.end()) {
      // New entries go to the back, so the front is the one begun longest ago. Dropping it bounds
      // the memory that unfinished packets can hold.
      if (pending_.size() >= kMaxReassemblies) pending_.pop_front();
      pending_.push_back(Pending{key, now_us, {}, {}, 0, std::nullopt, {}});
      it = std::prev(pending_.end());
    }
    const std::size_t data_len = len - ihl;
    // The joined packet's length has to fit the 16-bit total length field, so data that would end
    // beyond 65,515 bytes discards everything collected for this packet.
    if (offset + data_len > 65535 - 20) {
      pending_.erase(it);
      return std::nullopt;
    }
    if (offset == 0) it->header.assign(pkt.begin(), pkt.begin() + static_cast<std::ptrdiff_t>(ihl));
    // Fragments may come in any order. Growing the buffer fills holes with zeros, which do no harm
    // because nothing is returned until the pieces cover the whole range; where two fragments
    // overlap, the one that arrived later wins.
    if (it->data.size() < offset + data_len) it->data.resize(offset + data_len);
    std::memcpy(it->data.data() + offset, pkt.data() + ihl, data_len);
    it->pieces.emplace_back(offset, offset + data_len);
    // Only the last fragment tells how long the data is. Until it and the first fragment, which
    // supplies the header, have both come, there is nothing to check.
    if (!more) it->total = offset + data_len;
    if (!it->total || it->header.empty()) return std::nullopt;
    // Sorted by start, the pieces leave a hole exactly where one begins past the end reached so
    // far. With (0,800) and (1600,2000) the second starts at 1600 > 800, so the packet waits; a
    // later (800,1600) closes the hole. Duplicates and overlaps pass, since the covered end never
    // moves back.
    std::sort(it->pieces.begin(), it->pieces.end());
    std::size_t covered = 0;
    for (const auto& [a, b] : it->pieces) {
      if (a > covered) return std::nullopt;
      covered = std::max(covered, b);
    }
    if (covered < *it->total) return std::nullopt;
    crypto::Bytes whole = std::move(it->header);
    whole.insert(whole.end(), it->data.begin(), it->data.begin() + static_cast<std::ptrdiff_t>(*it->total));
    pending_.erase(it);
    const std::size_t total = whole.size();
    // The header still describes the first fragment, so its length, fragment field and checksum
    // are rewritten. For 1500 data bytes behind a 20-byte header the length is 1520, stored as 05
    // F0. The checksum field must be zero before the sum is taken.
    whole[2] = static_cast<std::uint8_t>(total >> 8);
    whole[3] = static_cast<std::uint8_t>(total);
    whole[6] = whole[7] = 0;
    whole[10] = whole[11] = 0;
    const std::uint16_t c = ip_checksum(whole.data(), static_cast<std::size_t>(whole[0] & 0x0F) * 4);
    whole[10] = static_cast<std::uint8_t>(c >> 8);
    whole[11] = static_cast<std::uint8_t>(c);
    return whole;
  }

 private:
  using Key = std::array<std::uint8_t, 11>;
  // One packet in the making. The header stays empty until the fragment at offset 0 arrives, and
  // total stays unset until the one without the more-fragments flag does; pieces holds the [start,
  // end) ranges received.
  struct Pending {
    Key key;
    std::uint64_t started;
    crypto::Bytes header;
    crypto::Bytes data;
    std::size_t unused;
    std::optional<std::size_t> total;
    std::vector<std::pair<std::size_t, std::size_t>> pieces;
  };
  std::deque<Pending> pending_;
};

struct Datagram {
  crypto::Bytes data;
  Endpoint4 from;
};

// lwIP's callbacks get the raw address of this record as their argument. It therefore must not
// move while a PCB points at it, and the PCB must be detached or removed before the record is
// destroyed.
struct Sock {
  SocketHandle handle = 0;
  tcp_pcb* tcp = nullptr;
  udp_pcb* udp = nullptr;
  bool is_udp = false;
  // TCP, once lwIP no longer holds the PCB for us.
  TcpState final_state = TcpState::Closed;
  // Stays set after the PCB is gone, so a reader can still tell an orderly end of stream.
  bool fin = false;
  crypto::Bytes rx;
  // Bytes of rx before this offset have been read already. Reading advances it instead of shifting
  // the buffer, which is emptied once everything is consumed.
  std::size_t rx_off = 0;
  Waker recv_waker, send_waker;
  // UDP
  std::uint16_t port = 0;
  std::deque<Datagram> dgrams;
  std::size_t dgram_bytes = 0;
  // The user time-out: since when (tunnel clock) sent data has waited while
  // the peer said nothing, and what lwIP had last heard from the peer then
  // (the acknowledged sequence number, and the tick of its last segment).
  std::optional<std::uint64_t> unacked_since;
  u32_t seen_lastack = 0;
  u32_t seen_tmr = 0;

  std::size_t rx_size() const { return rx.size() - rx_off; }
  void wake_recv() {
    // The waker is taken out before it is called, so it fires once, and a new one installed during
    // the call is not overwritten.
    if (auto w = std::exchange(recv_waker, nullptr)) w();
  }
  void wake_send() {
    if (auto w = std::exchange(send_waker, nullptr)) w();
  }
};

TcpState map_state(enum tcp_state s) {
  switch (s) {
    case CLOSED: return TcpState::Closed;
    case LISTEN: return TcpState::Listen;
    case SYN_SENT: return TcpState::SynSent;
    case SYN_RCVD: return TcpState::SynReceived;
    case ESTABLISHED: return TcpState::Established;
    case FIN_WAIT_1: return TcpState::FinWait1;
    case FIN_WAIT_2: return TcpState::FinWait2;
    case CLOSE_WAIT: return TcpState::CloseWait;
    case CLOSING: return TcpState::Closing;
    case LAST_ACK: return TcpState::LastAck;
    case TIME_WAIT: return TcpState::TimeWait;
  }
  return TcpState::Closed;
}

// Lets go of a PCB: lwIP keeps (and later frees) it, and calls nothing of ours.
void detach(tcp_pcb* pcb) {
  // The connected callback is not cleared here, which is why on_connected has to test for a null
  // argument.
  tcp_arg(pcb, nullptr);
  tcp_recv(pcb, nullptr);
  tcp_sent(pcb, nullptr);
  tcp_err(pcb, nullptr);
}

err_t on_connected(void* arg, tcp_pcb*, err_t) {
  if (auto* s = static_cast<Sock*>(arg)) s->wake_send();
  return ERR_OK;
}

// Takes over the pbuf: the bytes are copied and the chain is freed at once. The receive window is
// not reopened here but in tcp_recv, so a slow reader holds the peer back and unread data stays
// within lwIP's window. A null pbuf is the peer's FIN.
err_t on_recv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
  auto* s = static_cast<Sock*>(arg);
  if (s == nullptr) {
    if (p) pbuf_free(p);
    return ERR_OK;
  }
  if (p == nullptr) {
    s->fin = true;
  } else {
    if (s->rx_off > 0 && s->rx_off == s->rx.size()) {
      s->rx.clear();
      s->rx_off = 0;
    }
    const std::size_t at = s->rx.size();
    s->rx.resize(at + p->tot_len);
    pbuf_copy_partial(p, s->rx.data() + at, p->tot_len, 0);
    pbuf_free(p);
  }
  (void)pcb;
  s->wake_recv();
  return ERR_OK;
}

err_t on_sent(void* arg, tcp_pcb*, u16_t) {
  if (auto* s = static_cast<Sock*>(arg)) s->wake_send();
  return ERR_OK;
}

void on_err(void* arg, err_t err) {
  auto* s = static_cast<Sock*>(arg);
  if (s == nullptr) return;
  // The PCB is gone already.
  s->tcp = nullptr;
  // Both wakers fire below, so a task waiting to read or to write learns of the end.
  s->final_state = TcpState::Closed;
  // lwIP reports ERR_CLSD when a connection finished by an orderly close, so the reader sees an
  // end of stream, not just a lost connection.
  if (err == ERR_CLSD) s->fin = true;
  s->wake_recv();
  s->wake_send();
}

// A datagram that would exceed 64 queued entries or 65,536 queued bytes is dropped without notice,
// as UDP permits. The callback owns the pbuf either way, so it is freed on both paths.
void on_udp_recv(void* arg, udp_pcb*, pbuf* p, const ip_addr_t* addr, u16_t port) {
  auto* s = static_cast<Sock*>(arg);
  if (s != nullptr && s->dgrams.size() < kUdpSlots && s->dgram_bytes + p->tot_len <= kUdpBytes) {
    Datagram d;
    d.data.resize(p->tot_len);
    pbuf_copy_partial(p, d.data.data(), p->tot_len, 0);
    d.from = Endpoint4{from_lwip(*addr), port};
    s->dgram_bytes += d.data.size();
    s->dgrams.push_back(std::move(d));
    s->wake_recv();
  }
  pbuf_free(p);
}

// A handle not in socks_ gets a plain answer from the methods that look it up: Closed, zero,
// false, nothing or no effect.
class LwipStack final : public NetStack {
 public:
  explicit LwipStack(unsigned mtu) : mtu_(mtu) {}

  ~LwipStack() override {
    lwip::Lock lock;
    // Sockets go before the interface they are bound to, and TCP connections are aborted instead
    // of being left to close over an interface that is about to vanish.
    for (auto& [h, s] : socks_) drop(*s, true);
    socks_.clear();
    iface_.reset();
  }

  // set_interface returns nothing, so this is how its caller learns whether an interface was made.
  bool ready() const { return iface_ != nullptr; }

  void set_interface(Ipv4 address, Ipv4) override {
    // The same address again keeps every socket as it is. After a failed attempt iface_ is null,
    // so repeating the call with that address tries anew.
    if (iface_ && address == address_) return;
    lwip::Lock lock;
    // A new address: lwIP knows an interface by the address it was made
    // with, so the interface is made afresh and the UDP sockets move over.
    // TCP sockets were aborted by the tunnel before.
    for (auto& [h, s] : socks_) {
      if (s->udp) {
        ::udp_remove(s->udp);
        s->udp = nullptr;
      }
      if (s->tcp) {
        // tcp_abort would report to the error callback, so the record is unhooked first.
        detach(s->tcp);
        ::tcp_abort(s->tcp);
        s->tcp = nullptr;
      }
    }
    iface_.reset();
    address_ = address;
    lwip::InterfaceOptions o;
    o.mode = lwip::Mode::own_address;
    o.own_v4 = address;
    o.mtu = static_cast<std::uint16_t>(mtu_);
    // The callback shares ownership of the outbox instead of holding a pointer to this stack. When
    // 8192 packets wait, further ones are dropped: TCP sends them again, while a UDP datagram is
    // lost.
    o.output = [out = outbox_](std::span<const std::uint8_t> packet) {
      std::function<void()> wake;
      {
        std::lock_guard l(out->mutex);
        if (out->packets.size() >= kMaxOutbox) return;
        out->packets.emplace_back(packet.begin(), packet.end());
        // Copied under the mutex but called after it is released, so the function may itself reach
        // code that locks the outbox.
        wake = out->wake;
      }
      if (wake) wake();
    };
    auto made = lwip::Interface::add(std::move(o));
    if (!made) return;
    iface_ = std::move(*made);
    // UDP records keep their handle, port, wakers and queued datagrams across the change; only the
    // PCB is new. If rebinding fails the PCB stays null and udp_send returns false.
    for (auto& [h, s] : socks_) {
      if (s->is_udp) bind_udp(*s);
    }
  }

  void set_wake(std::function<void()> wake) override {
    std::lock_guard l(outbox_->mutex);
    outbox_->wake = std::move(wake);
  }

  // The order matters: input comes first, so that an acknowledgement arriving in this pass is seen
  // before the time-out check, and the outbox is emptied last, so that replies and resets queued
  // by then leave in the same pass.
  void poll(std::uint64_t now_us, QueueDevice& device) override {
    for (auto& r : device.rx) {
      auto whole = reassembler_.add(std::move(r.packet), r.length, now_us);
      if (whole && iface_) (void)iface_->input(*whole);
    }
    device.rx.clear();
    watch_unacked(now_us);
    take_outbox(device);
  }

  // Zero when packets already wait, otherwise the time to the nearest user time-out, or nothing
  // when no connection is waiting. With unacked_since at 10 s and now at 100 s, the time-out falls
  // at 130 s and the delay is 30 s. lwIP's own timers are not included; their output announces
  // itself through the wake function.
  std::optional<std::uint64_t> poll_delay(std::uint64_t now_us) override {
    {
      // This mutex is released before the lwIP lock is taken. The output callback acquires them in
      // the opposite nesting, lwIP lock first and outbox inside it, so holding both the other way
      // round could deadlock.
      std::lock_guard l(outbox_->mutex);
      if (!outbox_->packets.empty()) return 0;
    }
    std::optional<std::uint64_t> delay;
    lwip::Lock lock;
    for (auto& [h, s] : socks_) {
      if (!s->tcp || !s->unacked_since) continue;
      const std::uint64_t due = *s->unacked_since + kUserTimeoutUs;
      const std::uint64_t d = due > now_us ? due - now_us : 0;
      delay = delay ? std::min(*delay, d) : d;
    }
    return delay;
  }

  // Only starts the handshake: the handle comes back while the connection is still in SYN-SENT,
  // and on_connected fires the send waker once it is established.
  StackResult<SocketHandle> tcp_connect(Endpoint4 local, Endpoint4 remote) override {
    if (remote.port == 0 || remote.ip == Ipv4{}) return StackError{"unaddressable destination"};
    lwip::Lock lock;
    if (!iface_) return StackError{"no interface"};
    tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
    if (pcb == nullptr) return StackError{"out of memory"};
    iface_->bind(pcb);
    if (tcp_bind(pcb, iface_->lwip_v4(), local.port) != ERR_OK) {
      ::tcp_close(pcb);
      return StackError{"local port in use", true};
    }
    auto s = std::make_unique<Sock>();
    s->handle = next_++;
    s->tcp = pcb;
    ip_set_option(pcb, SOF_KEEPALIVE);
    pcb->keep_idle = kKeepAliveMs;
    pcb->keep_intvl = kKeepAliveMs;
    tcp_nagle_disable(pcb);
    // The address stays valid when the unique_ptr moves into the map below, because only the
    // pointer moves and not the record.
    tcp_arg(pcb, s.get());
    ::tcp_recv(pcb, on_recv);
    ::tcp_sent(pcb, on_sent);
    ::tcp_err(pcb, on_err);
    const ip_addr_t dst = to_lwip(remote.ip);
    if (::tcp_connect(pcb, &dst, remote.port, on_connected) != ERR_OK) {
      // The record dies on return, so the PCB must lose its pointer to it before the abort.
      detach(pcb);
      ::tcp_abort(pcb);
      return StackError{"connect failed"};
    }
    const SocketHandle h = s->handle;
    socks_.emplace(h, std::move(s));
    return h;
  }

  TcpState tcp_state(SocketHandle h) override {
    lwip::Lock lock;
    Sock* s = find(h);
    return s ? state_of(*s) : TcpState::Closed;
  }

  std::size_t tcp_recv_queued(SocketHandle h) override {
    lwip::Lock lock;
    Sock* s = find(h);
    return s ? s->rx_size() : 0;
  }

  // Needs no live PCB: bytes buffered before a reset or close can still be read. Only the window
  // update depends on one.
  std::size_t tcp_recv(SocketHandle h, std::span<std::uint8_t> out) override {
    lwip::Lock lock;
    Sock* s = find(h);
    if (!s) return 0;
    const std::size_t n = std::min(out.size(), s->rx_size());
    if (n == 0) return 0;
    std::memcpy(out.data(), s->rx.data() + s->rx_off, n);
    s->rx_off += n;
    if (s->rx_off == s->rx.size()) {
      s->rx.clear();
      s->rx_off = 0;
    }
    if (n > 0 && s->tcp) {
      // Open the window and acknowledge at once.
      std::size_t left = n;
      // tcp_recved takes a 16-bit count, so a larger one is split: 70,000 would go as 65,535 and
      // 4,465.
      while (left > 0) {
        const auto step = static_cast<u16_t>(std::min<std::size_t>(left, 0xFFFF));
        ::tcp_recved(s->tcp, step);
        left -= step;
      }
      tcp_ack_now(s->tcp);
      ::tcp_output(s->tcp);
    }
    return n;
  }

  // Can be true while bytes are still queued, so it means end of stream only once tcp_recv_queued
  // is zero.
  bool tcp_fin_received(SocketHandle h) override {
    lwip::Lock lock;
    Sock* s = find(h);
    return s && s->fin;
  }

  // Takes as much as fits and returns that count, which may be less than offered. Zero means
  // nothing was queued; on_sent fires the send waker when acknowledgements free room.
  std::size_t tcp_send(SocketHandle h, std::span<const std::uint8_t> data) override {
    lwip::Lock lock;
    Sock* s = find(h);
    if (!s || !s->tcp) return 0;
    std::size_t n = std::min<std::size_t>(data.size(), tcp_sndbuf(s->tcp));
    n = std::min<std::size_t>(n, 0xFFFF);
    // lwIP also limits the number of queued pbufs, which many small writes can reach while byte
    // space is left.
    if (n == 0 || tcp_sndqueuelen(s->tcp) >= TCP_SND_QUEUELEN) return 0;
    // The copy flag lets the caller reuse its buffer on return, although lwIP may need the bytes
    // later for retransmission.
    if (::tcp_write(s->tcp, data.data(), static_cast<u16_t>(n), TCP_WRITE_FLAG_COPY) != ERR_OK) return 0;
    ::tcp_output(s->tcp);
    return n;
  }

  // Closes the sending side only. An unfinished connect has nothing to flush and is dropped at
  // once; an open connection sends its FIN after the queued data and keeps its PCB, so receiving
  // goes on. In the remaining states this side's FIN is already sent or there is no connection,
  // and nothing happens.
  void tcp_close(SocketHandle h) override {
    lwip::Lock lock;
    Sock* s = find(h);
    if (!s || !s->tcp) return;
    const TcpState st = state_of(*s);
    if (st == TcpState::SynSent || st == TcpState::Listen) {
      detach(s->tcp);
      ::tcp_close(s->tcp);
      s->tcp = nullptr;
      s->final_state = TcpState::Closed;
      return;
    }
    if (st == TcpState::SynReceived || st == TcpState::Established || st == TcpState::CloseWait) {
      ::tcp_shutdown(s->tcp, 0, 1);
    }
  }

  void tcp_abort(SocketHandle h) override {
    lwip::Lock lock;
    Sock* s = find(h);
    if (s) abort_pcb(*s);
  }

  void set_recv_waker(SocketHandle h, Waker w) override {
    lwip::Lock lock;
    if (Sock* s = find(h)) s->recv_waker = std::move(w);
  }
  void set_send_waker(SocketHandle h, Waker w) override {
    lwip::Lock lock;
    if (Sock* s = find(h)) s->send_waker = std::move(w);
  }
  void wake_both(SocketHandle h) override {
    lwip::Lock lock;
    if (Sock* s = find(h)) {
      s->wake_recv();
      s->wake_send();
    }
  }

  StackResult<SocketHandle> udp_bind(std::uint16_t port) override {
    lwip::Lock lock;
    if (!iface_) return StackError{"no interface"};
    auto s = std::make_unique<Sock>();
    s->handle = next_++;
    s->is_udp = true;
    s->port = port;
    if (!bind_udp(*s)) return StackError{"cannot bind"};
    const SocketHandle h = s->handle;
    socks_.emplace(h, std::move(s));
    return h;
  }

  // Refuses at 4096 waiting packets, half the limit, so that UDP senders leave room for TCP
  // segments and acknowledgements. The outbox is shared, so the handle plays no part.
  bool udp_can_send(SocketHandle, std::size_t) override {
    std::lock_guard l(outbox_->mutex);
    return outbox_->packets.size() < kMaxOutbox / 2;
  }

  bool udp_send(SocketHandle h, std::span<const std::uint8_t> data, Endpoint4 to) override {
    lwip::Lock lock;
    Sock* s = find(h);
    // 65,507 bytes is the most that fits an IPv4 packet after 20 bytes of IP header and 8 of UDP
    // header.
    if (!s || !s->udp || data.size() > 0xFFFF - 28) return false;
    pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(data.size()), PBUF_RAM);
    if (p == nullptr) return false;
    pbuf_take(p, data.data(), static_cast<u16_t>(data.size()));
    const ip_addr_t dst = to_lwip(to.ip);
    const err_t err = udp_sendto(s->udp, p, &dst, to.port);
    // udp_sendto does not take over the pbuf, so it is freed here whether or not sending worked.
    pbuf_free(p);
    return err == ERR_OK;
  }

  std::optional<std::pair<std::size_t, Endpoint4>> udp_peek(SocketHandle h) override {
    lwip::Lock lock;
    Sock* s = find(h);
    if (!s || s->dgrams.empty()) return std::nullopt;
    return std::make_pair(s->dgrams.front().data.size(), s->dgrams.front().from);
  }

  // Removes one whole datagram; whatever does not fit in out is lost, so the size should come from
  // udp_peek. That call also tells an empty datagram from an empty queue, since both give 0 here.
  std::size_t udp_recv(SocketHandle h, std::span<std::uint8_t> out) override {
    lwip::Lock lock;
    Sock* s = find(h);
    if (!s || s->dgrams.empty()) return 0;
    Datagram d = std::move(s->dgrams.front());
    s->dgrams.pop_front();
    s->dgram_bytes -= d.data.size();
    const std::size_t n = std::min(out.size(), d.data.size());
    std::memcpy(out.data(), d.data.data(), n);
    return n;
  }

  // The record stays in the map until remove is called; waking both sides lets waiting tasks
  // notice the close.
  void udp_close(SocketHandle h) override {
    lwip::Lock lock;
    Sock* s = find(h);
    if (!s) return;
    if (s->udp) ::udp_remove(s->udp);
    s->udp = nullptr;
    s->dgrams.clear();
    s->dgram_bytes = 0;
    s->wake_recv();
    s->wake_send();
  }

  std::string describe() override {
    lwip::Lock lock;
    std::string out;
    for (auto& [h, s] : socks_) {
      out += "#" + std::to_string(h);
      if (s->tcp) {
        // This is lwIP's own state number, in which 4 is ESTABLISHED, not a TcpState value.
        out += " state " + std::to_string(s->tcp->state) + " sndbuf " + std::to_string(tcp_sndbuf(s->tcp)) +
               " qlen " + std::to_string(tcp_sndqueuelen(s->tcp)) + " rcv_wnd " + std::to_string(s->tcp->rcv_wnd) +
               " snd_wnd " + std::to_string(s->tcp->snd_wnd) + " cwnd " + std::to_string(s->tcp->cwnd) +
               " unacked " + std::to_string(s->tcp->unacked != nullptr) + " unsent " + std::to_string(s->tcp->unsent != nullptr) +
               " rtime " + std::to_string(s->tcp->rtime) + " nrtx " + std::to_string(s->tcp->nrtx);
      }
      out += " rx " + std::to_string(s->rx_size()) + " rw " + std::to_string(bool(s->recv_waker)) +
             " sw " + std::to_string(bool(s->send_waker)) + "; ";
    }
    std::lock_guard l(outbox_->mutex);
    return out + " outbox " + std::to_string(outbox_->packets.size());
  }

  void remove(SocketHandle h) override {
    lwip::Lock lock;
    auto it = socks_.find(h);
    if (it == socks_.end()) return;
    drop(*it->second, false);
    socks_.erase(it);
  }

 private:
  struct Outbox {
    std::mutex mutex;
    std::vector<crypto::Bytes> packets;
    std::function<void()> wake;
  };

  Sock* find(SocketHandle h) {
    auto it = socks_.find(h);
    return it == socks_.end() ? nullptr : it->second.get();
  }

  // With the lwIP lock held. A PCB that reached TIME-WAIT is let go at once:
  // lwIP frees such PCBs on its own later.
  TcpState state_of(Sock& s) {
    if (!s.tcp) return s.final_state;
    const TcpState st = map_state(s.tcp->state);
    if (st == TcpState::TimeWait) {
      detach(s.tcp);
      s.tcp = nullptr;
      // From here on the socket reports TimeWait from the record, whatever lwIP does with the PCB.
      s.final_state = TcpState::TimeWait;
    }
    return st;
  }

  // With the lwIP lock held: state CLOSED at once, one reset to the peer.
  static void abort_pcb(Sock& s) {
    if (!s.tcp) return;
    tcp_pcb* pcb = s.tcp;
    // Detaching first keeps tcp_abort from calling on_err, so no waker fires here; a caller that
    // wants the tasks woken does it afterwards.
    detach(pcb);
    s.tcp = nullptr;
    s.final_state = TcpState::Closed;
    s.unacked_since.reset();
    ::tcp_abort(pcb);
  }

  // The user time-out lwIP lacks, on the tunnel's clock: every pass notes
  // since when a connection's sent data has waited for an acknowledgement
  // with the peer silent (any segment from it, lwIP's tick of the last one
  // or an advance of the acknowledged sequence number, starts the wait anew),
  // and a wait of 120 s aborts the connection and wakes its stream, whose
  // operations then meet a closed connection.
  void watch_unacked(std::uint64_t now_us) {
    lwip::Lock lock;
    for (auto& [h, s] : socks_) {
      const tcp_pcb* pcb = s->tcp;
      // A connection lwIP has let go of (reset, closed) waits for nothing.
      if (pcb == nullptr || pcb->unacked == nullptr) {
        s->unacked_since.reset();
      } else if (!s->unacked_since || pcb->lastack != s->seen_lastack || pcb->tmr != s->seen_tmr) {
        // If this pass runs at 50 s and the peer stays silent, a pass at 169 s changes nothing and
        // one at 170 s aborts.
        s->unacked_since = now_us;
        s->seen_lastack = pcb->lastack;
        s->seen_tmr = pcb->tmr;
      } else if (now_us - *s->unacked_since >= kUserTimeoutUs) {
        abort_pcb(*s);
        s->wake_recv();
        s->wake_send();
      }
    }
  }

  // Needs the lwIP lock and a non-null iface_. On failure the new PCB is removed and the record is
  // left unchanged.
  bool bind_udp(Sock& s) {
    udp_pcb* pcb = udp_new_ip_type(IPADDR_TYPE_V4);
    if (pcb == nullptr) return false;
    iface_->bind(pcb);
    if (::udp_bind(pcb, iface_->lwip_v4(), s.port) != ERR_OK) {
      ::udp_remove(pcb);
      return false;
    }
    ::udp_recv(pcb, on_udp_recv, &s);
    s.udp = pcb;
    return true;
  }

  // With the lwIP lock held: the socket's PCB goes (closed when it can be,
  // else aborted).
  void drop(Sock& s, bool abort) {
    if (s.udp) {
      ::udp_remove(s.udp);
      s.udp = nullptr;
    }
    if (s.tcp) {
      tcp_pcb* pcb = s.tcp;
      detach(pcb);
      s.tcp = nullptr;
      // The PCB is detached by now, so nobody could retry a failed close; aborting keeps it from
      // leaking. lwIP's tcp_close sends a reset instead of a FIN when received bytes were never
      // passed to tcp_recved.
      if (abort || ::tcp_close(pcb) != ERR_OK) ::tcp_abort(pcb);
    }
  }

  void take_outbox(QueueDevice& device) {
    std::lock_guard l(outbox_->mutex);
    for (auto& p : outbox_->packets) device.tx.push_back(std::move(p));
    outbox_->packets.clear();
  }

  unsigned mtu_;
  Ipv4 address_{};
  std::unique_ptr<lwip::Interface> iface_;
  std::shared_ptr<Outbox> outbox_ = std::make_shared<Outbox>();
  // The records sit behind pointers because lwIP holds their addresses.
  std::map<SocketHandle, std::unique_ptr<Sock>> socks_;
  SocketHandle next_ = 1;
  // Used only by poll, and kept when the interface is replaced.
  Reassembler reassembler_;
};

}  // namespace

std::unique_ptr<NetStack> make_lwip_stack(const TunnelLogin& login) {
  auto s = std::make_unique<LwipStack>(QueueDevice::device_mtu(login.mtu));
  s->set_interface(login.tunnel_ip, login.route_gateway);
  if (!s->ready()) return nullptr;
  return s;
}

}  // namespace zorvik::kelmor
