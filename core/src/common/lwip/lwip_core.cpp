/*
 * Translates packets between outside addresses and private ones, so that one lwIP stack can serve
 * several interfaces. Interface::input rewrites a copy of a packet and feeds it to lwIP, which may
 * call on_accept, on_udp or emit before input returns; emit undoes the translation for packets
 * going out. In terminate_all mode two maps in State tie a pair of application and destination to
 * a flow address; input and send_udp create entries, sweep drops idle ones. A timer thread,
 * started with the first interface and stopped with the last, drives lwIP's timeouts and the
 * sweeps. One recursive mutex guards lwIP and the maps.
 */
#include "common/lwip/lwip_core.hpp"

extern "C" {
#include <lwip/init.h>
#include <lwip/ip.h>
#include <lwip/ip_addr.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/priv/tcp_priv.h>
#include <lwip/tcp.h>
#include <lwip/timeouts.h>
#include <lwip/udp.h>
}

#include <bitset>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace zorvik::lwip {

using packet::Ip;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMaxSlots = 256;  // slot 0 is never used
// Index 1 is the interface's own private address, see Interface::add.
constexpr std::uint32_t kFirstFlowIndex = 2;
// 0xffff would be the broadcast address of the slot's /16 block.
constexpr std::uint32_t kV4LastFlowIndex = 0xfffe;
constexpr auto kTick = std::chrono::milliseconds(250);
constexpr int kSweepEveryTicks = 40;  // 10 s

struct IpHash {
  std::size_t operator()(const Ip& ip) const noexcept {
    std::size_t h = ip.v6 ? 0x9e3779b97f4a7c15ull : 0;
    for (std::size_t i = 0; i < (ip.v6 ? 16u : 4u); ++i) h = (h ^ ip.bytes[i]) * 0x100000001b3ull;
    return h;
  }
};

struct FlowKey {
  Ip app;     // the application's address
  Ip remote;  // the address it talks to
  friend bool operator==(const FlowKey&, const FlowKey&) = default;
};
struct FlowKeyHash {
  std::size_t operator()(const FlowKey& k) const noexcept {
    // The multiplier makes the order count, so A to B and B to A normally hash differently.
    return IpHash{}(k.app) * 31 + IpHash{}(k.remote);
  }
};
struct FlowEntry {
  Ip internal;
  // Kept so that release can put the number back on the free list.
  std::uint32_t index = 0;
  Clock::time_point last{};
};

// Slot 3 with index 2 gives 0xf0030002, that is 240.3.0.2. The index must fit in 16 bits, or it
// would spill into the slot number.
Ip slot_v4(std::size_t slot, std::uint32_t index) {
  return Ip::v4_of(0xf0000000u | (static_cast<std::uint32_t>(slot) << 16) | index);
}
Ip slot_v6(std::size_t slot, std::uint32_t index) {
  Ip ip;
  ip.v6 = true;
  const std::uint8_t prefix[6] = {0xfd, 0x5a, 0x7a, 0x76, 0x00, 0x00};
  std::memcpy(ip.bytes.data(), prefix, 6);
  // Bytes 6 and 7 hold the slot and bytes 12 to 15 the index, so slot 3 with index 2 gives
  // fd5a:7a76:0:3::2.
  ip.bytes[6] = static_cast<std::uint8_t>(slot >> 8);
  ip.bytes[7] = static_cast<std::uint8_t>(slot);
  ip.bytes[12] = static_cast<std::uint8_t>(index >> 24);
  ip.bytes[13] = static_cast<std::uint8_t>(index >> 16);
  ip.bytes[14] = static_cast<std::uint8_t>(index >> 8);
  ip.bytes[15] = static_cast<std::uint8_t>(index);
  return ip;
}

// Both sides keep addresses in network byte order, so the bytes are copied without swapping.
ip_addr_t to_lwip(const Ip& ip) {
  ip_addr_t a;
  std::memset(&a, 0, sizeof a);
  if (ip.v6) {
    IP_SET_TYPE_VAL(a, IPADDR_TYPE_V6);
    std::memcpy(ip_2_ip6(&a)->addr, ip.bytes.data(), 16);
  } else {
    IP_SET_TYPE_VAL(a, IPADDR_TYPE_V4);
    std::memcpy(&ip_2_ip4(&a)->addr, ip.bytes.data(), 4);
  }
  return a;
}

Ip from_lwip(const ip_addr_t& a) {
  Ip ip;
  if (IP_IS_V6_VAL(a)) {
    ip.v6 = true;
    std::memcpy(ip.bytes.data(), ip_2_ip6(&a)->addr, 16);
  } else {
    std::memcpy(ip.bytes.data(), &ip_2_ip4(&a)->addr, 4);
  }
  return ip;
}

SocketAddr to_socket(const Ip& ip, std::uint16_t port) {
  if (ip.v6) {
    SocketAddr::V6Bytes b;
    std::memcpy(b.data(), ip.bytes.data(), 16);
    return SocketAddr::v6(b, port);
  }
  return SocketAddr::v4({ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]}, port);
}

Ip from_socket(const SocketAddr& s) {
  Ip ip;
  ip.v6 = s.is_ipv6();
  const auto b = s.ip_bytes();
  std::memcpy(ip.bytes.data(), b.data(), b.size());
  return ip;
}

Error invalid(std::string text) { return Error(ErrorKind::invalid_data, std::move(text)); }

struct Global {
  std::recursive_mutex mu;
  std::once_flag init;
  std::bitset<kMaxSlots> slots;  // guarded by mu
  std::vector<Interface::State*> interfaces;  // guarded by mu
  std::mutex timer_mu;
  std::size_t timer_users = 0;  // guarded by timer_mu
  std::jthread timer;           // guarded by timer_mu
};

Global& global() {
  static Global* g = new Global;  // lives as long as the process: lwIP's state does too
  return *g;
}

void sweep_all(Clock::time_point now);

void timer_loop(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  int ticks = 0;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lk(m);
      // The predicate is always false, so the wait ends only when the tick is over or a stop is
      // requested; the stop token wakes it at once.
      cv.wait_for(lk, stop, kTick, [] { return false; });
    }
    if (stop.stop_requested()) break;
    Lock lock;
    sys_check_timeouts();
    if (++ticks % kSweepEveryTicks == 0) sweep_all(Clock::now());
  }
}

void timer_acquire() {
  auto& g = global();
  std::lock_guard lk(g.timer_mu);
  if (g.timer_users++ == 0) g.timer = std::jthread(timer_loop);
}

// The timer thread may be waiting for the lwIP lock, so a caller that held that lock during the
// join would deadlock. The Interface destructor therefore calls this after its own Lock scope has
// ended.
void timer_release() {
  auto& g = global();
  std::jthread old;
  {
    std::lock_guard lk(g.timer_mu);
    if (--g.timer_users == 0) old = std::move(g.timer);
  }
  // `old` stops and joins here, outside both locks.
}

}  // namespace

struct Interface::State {
  InterfaceOptions options;
  std::size_t slot = 0;
  struct netif nif {};
  Ip private_v4;
  Ip private_v6;
  bool has_v6 = false;
  ip_addr_t lwip_v4{};
  ip_addr_t lwip_v6{};
  std::optional<Ip> own_v4;
  std::optional<Ip> own_v6;

  // flows and by_internal are inverses of each other and change together in flow_for and release.
  // count_v4 plus count_v6 equals the size of flows.
  std::unordered_map<FlowKey, FlowEntry, FlowKeyHash> flows;
  std::unordered_map<Ip, FlowKey, IpHash> by_internal;
  std::vector<std::uint32_t> free_v4;
  std::vector<std::uint32_t> free_v6;
  std::uint32_t next_v4 = kFirstFlowIndex;
  std::uint32_t next_v6 = kFirstFlowIndex;
  std::size_t count_v4 = 0;
  std::size_t count_v6 = 0;

  // Both maps are keyed by (is IPv6, port). Entries are made on first use and stay until the
  // interface is destroyed.
  std::map<std::pair<bool, std::uint16_t>, tcp_pcb*> listeners;
  std::map<std::pair<bool, std::uint16_t>, udp_pcb*> udp_pcbs;

  std::vector<std::uint8_t> scratch;

  const Ip& private_of(bool v6) const { return v6 ? private_v6 : private_v4; }

  // The flow address of (app, remote), made when absent; nothing when none is left.
  const FlowEntry* flow_for(const Ip& app, const Ip& remote, Clock::time_point now) {
    const FlowKey key{app, remote};
    if (auto it = flows.find(key); it != flows.end()) {
      it->second.last = now;
      return &it->second;
    }
    const bool v6 = app.v6;
    std::size_t& count = v6 ? count_v6 : count_v4;
    // count is a reference, so the second test sees what the sweep has freed. The limit is per
    // family, while the sweep covers both.
    if (count >= options.max_flows) sweep(now);
    if (count >= options.max_flows) return nullptr;
    auto& free = v6 ? free_v6 : free_v4;
    std::uint32_t index = 0;
    // Released numbers are used before new ones. This keeps IPv4 inside its 65533 possible indexes
    // (2 to 0xfffe), which the default limit of 65000 flows does not reach.
    if (!free.empty()) {
      index = free.back();
      free.pop_back();
    } else {
      std::uint32_t& next = v6 ? next_v6 : next_v4;
      if (!v6 && next > kV4LastFlowIndex) return nullptr;
      index = next++;
    }
    FlowEntry e;
    e.internal = v6 ? slot_v6(slot, index) : slot_v4(slot, index);
    e.index = index;
    e.last = now;
    ++count;
    by_internal.emplace(e.internal, key);
    // Rehashing does not move the elements of an unordered_map, so the returned pointer stays good
    // until this entry is released. The caller must hold the lock for as long as it uses it.
    return &flows.emplace(key, e).first->second;
  }

  void release(std::unordered_map<FlowKey, FlowEntry, FlowKeyHash>::iterator it) {
    const bool v6 = it->second.internal.v6;
    (v6 ? free_v6 : free_v4).push_back(it->second.index);
    --(v6 ? count_v6 : count_v4);
    by_internal.erase(it->second.internal);
    // Erased last, because the lines above still read the entry through the iterator.
    flows.erase(it);
  }

  // A flow address that a connection still uses is kept however long it has been silent. Without
  // its entry emit could not translate lwIP's packets, and the index could pass to another pair
  // while the old connection lives.
  void sweep(Clock::time_point now) {
    if (flows.empty()) return;
    std::unordered_set<Ip, IpHash> in_use;
    for (tcp_pcb* const* list : {&tcp_active_pcbs, &tcp_tw_pcbs}) {
      // These lists hold the connections of all interfaces. That does no harm, as the address
      // blocks of different slots do not overlap.
      for (tcp_pcb* p = *list; p != nullptr; p = p->next) in_use.insert(from_lwip(p->remote_ip));
    }
    for (auto it = flows.begin(); it != flows.end();) {
      // The iterator moves on first, since release invalidates the one it is given.
      auto cur = it++;
      // With flow_idle at 330 s, an entry last used at second 0 is still kept at second 330 and
      // goes just after it.
      if (cur->second.last + options.flow_idle < now && !in_use.contains(cur->second.internal)) {
        release(cur);
      }
    }
  }

  Result<tcp_pcb*> listener_for(bool v6, std::uint16_t port);
  Result<udp_pcb*> udp_for(bool v6, std::uint16_t port);
};

namespace {

void sweep_all(Clock::time_point now) {
  for (auto* s : global().interfaces) {
    if (s->options.mode == Mode::terminate_all) s->sweep(now);
  }
}

// lwIP's way out for both families. Packets that are dropped here still return ERR_OK, so lwIP
// takes them as sent, and TCP recovers by retransmitting.
err_t emit(struct netif* n, struct pbuf* p) {
  auto* s = static_cast<Interface::State*>(n->state);
  s->scratch.resize(p->tot_len);
  // The packet may be a chain of buffers, but parse and rewrite need it in one piece.
  pbuf_copy_partial(p, s->scratch.data(), p->tot_len, 0);
  std::span<std::uint8_t> bytes(s->scratch);
  auto flow = packet::parse(bytes);
  if (!flow) return ERR_OK;  // ICMP, MLD and the like stay inside
  if (s->options.mode == Mode::terminate_all) {
    if (flow->src != s->private_of(flow->src.v6)) return ERR_OK;
    auto it = s->by_internal.find(flow->dst);
    if (it == s->by_internal.end()) return ERR_OK;
    const FlowKey key = it->second;
    // Outgoing packets refresh the entry too, so a flow that only receives data does not count as
    // idle.
    if (auto f = s->flows.find(key); f != s->flows.end()) f->second.last = Clock::now();
    packet::rewrite(bytes, *flow, key.remote, key.app);
  } else {
    const auto& own = flow->src.v6 ? s->own_v6 : s->own_v4;
    if (!own || flow->src != s->private_of(flow->src.v6)) return ERR_OK;
    packet::rewrite(bytes, *flow, *own, flow->dst);
  }
  if (s->options.output) s->options.output(bytes);
  return ERR_OK;
}

err_t output_v4(struct netif* n, struct pbuf* p, const ip4_addr_t*) { return emit(n, p); }
err_t output_v6(struct netif* n, struct pbuf* p, const ip6_addr_t*) { return emit(n, p); }

// netif_add calls this after it has stored the State pointer in n->state. The output functions get
// whole IP packets, and with no link layer there is no next hop to resolve.
err_t netif_setup(struct netif* n) {
  auto* s = static_cast<Interface::State*>(n->state);
  n->name[0] = 'z';
  n->name[1] = 'v';
  n->output = output_v4;
  n->output_ip6 = output_v6;
  n->mtu = s->options.mtu;
  n->flags = 0;
  return ERR_OK;
}

err_t on_accept(void* arg, tcp_pcb* pcb, err_t err) {
  auto* s = static_cast<Interface::State*>(arg);
  if (err != ERR_OK || pcb == nullptr) return ERR_VAL;
  // The peer lwIP sees is a flow address. The real addresses come from its pair and the ports
  // straight from the PCB, as translation leaves ports alone.
  auto it = s->by_internal.find(from_lwip(pcb->remote_ip));
  if (it == s->by_internal.end() || !s->options.on_tcp_accept) {
    tcp_abort(pcb);
    // ERR_ABRT tells lwIP that the PCB is already freed; after tcp_abort any other result would
    // let it touch freed memory.
    return ERR_ABRT;
  }
  const FlowKey key = it->second;
  const SocketAddr src = to_socket(key.app, pcb->remote_port);
  const SocketAddr dst = to_socket(key.remote, pcb->local_port);
  if (!s->options.on_tcp_accept(pcb, src, dst)) {
    tcp_abort(pcb);
    return ERR_ABRT;
  }
  return ERR_OK;
}

void on_udp(void* arg, udp_pcb* pcb, pbuf* p, const ip_addr_t* addr, u16_t port) {
  auto* s = static_cast<Interface::State*>(arg);
  auto it = s->by_internal.find(from_lwip(*addr));
  if (it != s->by_internal.end() && s->options.on_udp) {
    const FlowKey key = it->second;
    std::span<const std::uint8_t> payload;
    // A datagram in a single buffer is handed over in place, without a copy.
    if (p->next == nullptr) {
      payload = {static_cast<const std::uint8_t*>(p->payload), p->len};
    } else {
      s->scratch.resize(p->tot_len);
      pbuf_copy_partial(p, s->scratch.data(), p->tot_len, 0);
      payload = s->scratch;
    }
    s->options.on_udp(payload, to_socket(key.app, port), to_socket(key.remote, pcb->local_port));
  }
  // lwIP gives the buffer to the receive callback, which has to free it whether or not the
  // datagram was delivered.
  pbuf_free(p);
}

}  // namespace

Result<tcp_pcb*> Interface::State::listener_for(bool v6, std::uint16_t port) {
  if (auto it = listeners.find({v6, port}); it != listeners.end()) return it->second;
  tcp_pcb* pcb = tcp_new_ip_type(v6 ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
  if (pcb == nullptr) return Error(ErrorKind::out_of_memory, "lwip: tcp_new failed");
  tcp_bind_netif(pcb, &nif);
  // Binding to the private address rather than to any address lets several interfaces listen on
  // the same port.
  if (tcp_bind(pcb, v6 ? &lwip_v6 : &lwip_v4, port) != ERR_OK) {
    tcp_close(pcb);
    return Error(ErrorKind::addr_in_use, "lwip: tcp_bind failed");
  }
  err_t err = ERR_OK;
  // On success lwIP frees pcb and returns a smaller listening PCB, so only l may be used from here
  // on. On failure pcb is still ours to close.
  tcp_pcb* l = tcp_listen_with_backlog_and_err(pcb, 255, &err);
  if (l == nullptr) {
    tcp_close(pcb);
    return Error(ErrorKind::other, "lwip: tcp_listen failed");
  }
  // on_accept receives this pointer as its arg; the destructor clears it before closing the
  // listener.
  tcp_arg(l, this);
  tcp_accept(l, on_accept);
  listeners.emplace(std::make_pair(v6, port), l);
  return l;
}

Result<udp_pcb*> Interface::State::udp_for(bool v6, std::uint16_t port) {
  if (auto it = udp_pcbs.find({v6, port}); it != udp_pcbs.end()) return it->second;
  udp_pcb* pcb = udp_new_ip_type(v6 ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
  if (pcb == nullptr) return Error(ErrorKind::out_of_memory, "lwip: udp_new failed");
  udp_bind_netif(pcb, &nif);
  if (udp_bind(pcb, v6 ? &lwip_v6 : &lwip_v4, port) != ERR_OK) {
    udp_remove(pcb);
    return Error(ErrorKind::addr_in_use, "lwip: udp_bind failed");
  }
  udp_recv(pcb, on_udp, this);
  udp_pcbs.emplace(std::make_pair(v6, port), pcb);
  return pcb;
}

Lock::Lock() { global().mu.lock(); }
Lock::~Lock() { global().mu.unlock(); }

void ensure_initialized() {
  auto& g = global();
  std::call_once(g.init, [&] {
    std::lock_guard lk(g.mu);
    lwip_init();
  });
}

PcbCounts pcb_counts() {
  ensure_initialized();
  Lock lock;
  PcbCounts c;
  for (tcp_pcb* p = tcp_active_pcbs; p != nullptr; p = p->next) ++c.tcp_active;
  for (tcp_pcb* p = tcp_tw_pcbs; p != nullptr; p = p->next) ++c.tcp_time_wait;
  for (tcp_pcb* p = tcp_bound_pcbs; p != nullptr; p = p->next) ++c.tcp_bound;
  for (tcp_pcb_listen* p = tcp_listen_pcbs.listen_pcbs; p != nullptr; p = p->next) ++c.tcp_listen;
  // This is lwIP's global list, not the map of the same name in State.
  for (udp_pcb* p = udp_pcbs; p != nullptr; p = p->next) ++c.udp;
  return c;
}

Interface::Interface(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<Interface>> Interface::add(InterfaceOptions options) {
  if (options.mode == Mode::own_address && !options.own_v4 && !options.own_v6) {
    return Error(ErrorKind::invalid_input, "lwip: an own-address interface needs an address");
  }
  ensure_initialized();
  // lwIP keeps pointers to the State and the netif inside it. The State lives on the heap, so they
  // stay valid when the unique_ptr is moved into the Interface.
  auto state = std::make_unique<State>();
  State& s = *state;
  s.options = std::move(options);
  if (s.options.own_v4) {
    s.own_v4 = Ip{};
    std::memcpy(s.own_v4->bytes.data(), s.options.own_v4->data(), 4);
  }
  if (s.options.own_v6) s.own_v6 = Ip::v6_of(*s.options.own_v6);
  {
    Lock lock;
    auto& g = global();
    for (std::size_t i = 1; i < kMaxSlots; ++i) {
      if (!g.slots.test(i)) {
        s.slot = i;
        break;
      }
    }
    // Slot 0 is the default and means the search found nothing. The slot is marked as taken only
    // once the lwIP calls have succeeded, so the error returns have no slot to give back; the
    // lock, held throughout, keeps others from picking it.
    if (s.slot == 0) return Error(ErrorKind::other, "lwip: no free network interface slot");
    s.private_v4 = slot_v4(s.slot, 1);
    s.private_v6 = slot_v6(s.slot, 1);
    s.lwip_v4 = to_lwip(s.private_v4);
    s.lwip_v6 = to_lwip(s.private_v6);
    ip4_addr_t mask;
    // The /16 mask puts the whole flow block on this interface, so lwIP routes replies to any of
    // its flow addresses here without a gateway.
    IP4_ADDR(&mask, 255, 255, 0, 0);
    ip4_addr_t gw;
    ip4_addr_set_zero(&gw);
    if (netif_add(&s.nif, ip_2_ip4(&s.lwip_v4), &mask, &gw, &s, netif_setup, ip_input) ==
        nullptr) {
      return Error(ErrorKind::other, "lwip: netif_add failed");
    }
    s8_t index = -1;
    if (netif_add_ip6_address(&s.nif, ip_2_ip6(&s.lwip_v6), &index) != ERR_OK || index < 0) {
      netif_remove(&s.nif);
      return Error(ErrorKind::other, "lwip: netif_add_ip6_address failed");
    }
    // Marks the address as usable at once; a tentative one would first have to go through
    // duplicate address detection.
    netif_ip6_addr_set_state(&s.nif, index, IP6_ADDR_PREFERRED);
    s.has_v6 = true;
    netif_set_up(&s.nif);
    netif_set_link_up(&s.nif);
    g.slots.set(s.slot);
    g.interfaces.push_back(&s);
  }
  timer_acquire();
  return std::unique_ptr<Interface>(new Interface(std::move(state)));
}

Interface::~Interface() {
  {
    Lock lock;
    State& s = *state_;
    for (auto& [key, l] : s.listeners) {
      tcp_arg(l, nullptr);
      // Once detached, the listener can no longer call back into a State that is going away.
      tcp_accept(l, nullptr);
      tcp_close(l);
    }
    for (auto& [key, u] : s.udp_pcbs) udp_remove(u);
    // Connections still bound to this interface would route into a removed netif.
    for (tcp_pcb* const* list : {&tcp_active_pcbs, &tcp_tw_pcbs}) {
      for (tcp_pcb* p = *list; p != nullptr;) {
        // Read first, because p is freed below.
        tcp_pcb* next = p->next;
        // Accepted connections inherit the interface index from their listener, so this finds them
        // as well as PCBs tied with bind.
        if (p->netif_idx == netif_get_index(&s.nif)) {
          if (p->state == TIME_WAIT) {
            tcp_pcb_remove(&tcp_tw_pcbs, p);
            tcp_free(p);
          } else {
            // Aborting sends a reset through the interface, so the output callback may still run
            // here. This has to happen before netif_remove.
            tcp_abort(p);
          }
        }
        p = next;
      }
    }
    netif_remove(&s.nif);
    auto& g = global();
    g.slots.reset(s.slot);
    std::erase(g.interfaces, &s);
  }
  timer_release();
}

Result<void> Interface::input(std::span<const std::uint8_t> bytes) {
  auto flow = packet::parse(bytes);
  if (!flow) return invalid("lwip: packet is not TCP or UDP");
  Lock lock;
  State& s = *state_;
  Ip new_src = flow->src;
  Ip new_dst = flow->dst;
  if (s.options.mode == Mode::terminate_all) {
    // Each packet refreshes its flow, or creates it when the pair is new.
    const FlowEntry* e = s.flow_for(flow->src, flow->dst, Clock::now());
    if (e == nullptr) return Error(ErrorKind::other, "lwip: no free flow address");
    new_src = e->internal;
    new_dst = s.private_of(flow->dst.v6);
    if (flow->l4_offset != 0) {
      // Only a SYN makes a listener. Other segments have to match a connection lwIP already has.
      if (flow->proto == packet::kProtoTcp && flow->tcp_syn) {
        auto l = s.listener_for(flow->dst.v6, flow->dst_port);
        if (!l) return l.error();
      } else if (flow->proto == packet::kProtoUdp) {
        auto u = s.udp_for(flow->dst.v6, flow->dst_port);
        if (!u) return u.error();
      }
    }
  } else {
    const auto& own = flow->dst.v6 ? s.own_v6 : s.own_v4;
    if (!own || *own != flow->dst) return invalid("lwip: packet is not for this interface");
    new_dst = s.private_of(flow->dst.v6);
  }
  // PBUF_RAM gives one contiguous buffer, so the packet can be copied and rewritten in one go. The
  // caller's bytes stay untouched.
  pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(bytes.size()), PBUF_RAM);
  if (p == nullptr) return Error(ErrorKind::out_of_memory, "lwip: pbuf_alloc failed");
  std::memcpy(p->payload, bytes.data(), bytes.size());
  packet::rewrite({static_cast<std::uint8_t*>(p->payload), bytes.size()}, *flow, new_src,
                  new_dst);
  // When input succeeds lwIP owns the buffer; only on an error is it still ours to free.
  if (const err_t err = s.nif.input(p, &s.nif); err != ERR_OK) {
    pbuf_free(p);
    return Error(ErrorKind::other, "lwip: ip_input failed: " + std::to_string(err));
  }
  return {};
}

Result<void> Interface::send_udp(std::span<const std::uint8_t> payload, const SocketAddr& src,
                                 const SocketAddr& dst) {
  if (src.is_ipv6() != dst.is_ipv6()) {
    return Error(ErrorKind::invalid_input, "lwip: source and destination families differ");
  }
  // The 16-bit UDP length includes the 8-byte header, which leaves at most 65527 bytes of payload.
  if (payload.size() > 0xffff - 8) {
    return Error(ErrorKind::invalid_input, "lwip: datagram too large");
  }
  Lock lock;
  State& s = *state_;
  if (s.options.mode != Mode::terminate_all) {
    return Error(ErrorKind::unsupported, "lwip: send_udp needs a terminating interface");
  }
  const bool v6 = dst.is_ipv6();
  // The roles are swapped compared with input: the application is the destination here, so dst
  // comes first in the key. A datagram to an unknown pair creates the flow.
  const FlowEntry* e = s.flow_for(from_socket(dst), from_socket(src), Clock::now());
  if (e == nullptr) return Error(ErrorKind::other, "lwip: no free flow address");
  const ip_addr_t to = to_lwip(e->internal);
  // Sending from the PCB bound to src's port gives the datagram the source port that the
  // application expects.
  auto pcb = s.udp_for(v6, src.port());
  if (!pcb) return pcb.error();
  // The buffer only refers to the payload, which must stay valid until the send returns. emit
  // makes its own copy of the finished packet.
  pbuf* p = pbuf_alloc_reference(const_cast<std::uint8_t*>(payload.data()),
                                 static_cast<u16_t>(payload.size()), PBUF_REF);
  if (p == nullptr) return Error(ErrorKind::out_of_memory, "lwip: pbuf_alloc failed");
  // The source is given explicitly because emit drops packets that do not come from the
  // interface's private address.
  const err_t err = udp_sendto_if_src(*pcb, p, &to, dst.port(), &s.nif, v6 ? &s.lwip_v6 : &s.lwip_v4);
  // udp_sendto_if_src does not take the buffer over, so our reference is released on success and
  // on failure.
  pbuf_free(p);
  if (err != ERR_OK) return Error(ErrorKind::other, "lwip: udp_sendto failed: " + std::to_string(err));
  return {};
}

const ip_addr* Interface::lwip_v4() const { return &state_->lwip_v4; }
const ip_addr* Interface::lwip_v6() const { return &state_->lwip_v6; }
void Interface::bind(tcp_pcb* pcb) { tcp_bind_netif(pcb, &state_->nif); }
void Interface::bind(udp_pcb* pcb) { udp_bind_netif(pcb, &state_->nif); }

std::size_t Interface::flow_count() const {
  Lock lock;
  return state_->flows.size();
}

void Interface::sweep_flows(std::chrono::steady_clock::time_point now) {
  Lock lock;
  state_->sweep(now);
}

}  // namespace zorvik::lwip
