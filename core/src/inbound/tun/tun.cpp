#include "inbound/tun/tun.hpp"

#include "common/io/event_loops.hpp"
#include "common/io/expiring_cache.hpp"
#include "common/lwip/lwip_core.hpp"
#include "common/lwip/tcp_stream.hpp"
#include "inbound/tun/tun_udp.hpp"
#include "proxy/auto_proxy_stream.hpp"
#include "proxy/tunnel.hpp"
#include "proxy/udp_association.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <mutex>

namespace zorvik::tun {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

namespace {

constexpr std::size_t kOutQueue = 512;
constexpr std::size_t kAcceptQueue = 255;
constexpr std::size_t kDatagramQueue = 64;
// Packets read from the device and handed to lwIP together; below kDatagramQueue, so the
// datagrams of one batch always fit their queue.
constexpr std::size_t kInputBatch = 32;
static_assert(kInputBatch <= kDatagramQueue);

struct Accepted {
  std::shared_ptr<lwip::TcpConnection> connection;
  SocketAddr source;
  SocketAddr destination;
};
struct Datagram {
  std::vector<std::uint8_t> payload;
  SocketAddr source;
  SocketAddr destination;
};

// Associations of real destinations are keyed by the application socket alone; those of a
// fake destination by the pair, so that their replies can come from that fake address.
struct AssocKey {
  SocketAddr source;
  std::optional<SocketAddr> fake;
  friend bool operator==(const AssocKey&, const AssocKey&) = default;
};
struct AssocKeyHash {
  std::size_t operator()(const AssocKey& k) const noexcept {
    return k.source.hash() * 31 + (k.fake ? k.fake->hash() : 0);
  }
};

struct TableClock {
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;
  std::function<time_point()> source;
  time_point now() const { return source ? source() : std::chrono::steady_clock::now(); }
};

using PacketChannel = asio::experimental::concurrent_channel<void(error_code, std::vector<std::uint8_t>)>;
using AcceptChannel = asio::experimental::concurrent_channel<void(error_code, Accepted)>;
using DatagramChannel = asio::experimental::concurrent_channel<void(error_code, Datagram)>;
using FakeKeepAliveChannel = asio::experimental::concurrent_channel<void(error_code, AssocKey)>;

// The running DNS relays, so that the end of the loop can stop them.
struct Relays {
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::shared_ptr<asio::cancellation_signal>> running;
};

// The tun serving now, for diagnostics.
std::mutex running_mu;
std::weak_ptr<const TunCounters> running;  // guarded by running_mu

// Registers a tun's counters while it serves.
class RunningCounters {
 public:
  explicit RunningCounters(std::shared_ptr<const TunCounters> c) : mine_(c) {
    std::lock_guard lk(running_mu);
    running = std::move(c);
  }
  ~RunningCounters() {
    std::lock_guard lk(running_mu);
    if (!running.owner_before(mine_) && !mine_.owner_before(running)) running.reset();
  }
  RunningCounters(const RunningCounters&) = delete;
  RunningCounters& operator=(const RunningCounters&) = delete;

 private:
  std::weak_ptr<const TunCounters> mine_;
};

}  // namespace

std::shared_ptr<const TunCounters> running_counters() {
  std::lock_guard lk(running_mu);
  return running.lock();
}

std::string format_counters(const TunCounters& c) {
  std::string out;
  auto add = [&](const char* name, std::uint64_t v) {
    if (!out.empty()) out += ',';
    out += name;
    out += ':';
    out += std::to_string(v);
  };
  add("packets_in", c.packets_in);
  add("input_dropped", c.input_dropped);
  add("datagrams", c.datagrams);
  add("datagrams_dropped", c.datagrams_dropped);
  add("udp_dropped", c.udp_dropped);
  add("packets_out", c.packets_out);
  add("packets_out_dropped", c.packets_out_dropped);
  add("write_failed", c.write_failed);
  add("tcp_accepted", c.tcp_accepted);
  add("tcp_dropped", c.tcp_dropped);
  add("associations", c.associations);
  add("associations_created", c.associations_created);
  add("dns_relayed", c.dns_relayed);
  add("dns_dropped", c.dns_dropped);
  return out;
}

SocketAddr unmap(const SocketAddr& a) {
  if (!a.is_ipv6()) return a;
  const auto& b = a.v6_bytes();
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) return a;
  }
  if (b[10] != 0xff || b[11] != 0xff) return a;
  return SocketAddr::v4({b[12], b[13], b[14], b[15]}, a.port());
}

Address target_of(const SocketAddr& destination, FakeDns* fake_dns) {
  if (fake_dns != nullptr && fake_dns->is_fake(destination.ip())) {
    if (auto name = fake_dns->qurey_domain(destination.ip())) {
      while (!name->empty() && name->back() == '.') name->pop_back();
      return Address::domain(std::move(*name), destination.port());
    }
  }
  return Address(destination);
}

asio::awaitable<void> handle_redir_client(std::shared_ptr<const Context> context,
                                          std::shared_ptr<OutboundManager> outbounds,
                                          AnyStream stream, SocketAddr source,
                                          SocketAddr destination) {
  (void)source;
  const SocketAddr dst = unmap(destination);
  Address target = target_of(dst, context && context->fake_dns() ? context->fake_dns().get() : nullptr);
  auto outbound = outbounds ? outbounds->get_outbound() : std::nullopt;
  if (!outbound) co_return;  // dropping the stream resets the connection
  auto remote = co_await AutoProxyStream::connect(context, *outbound, std::move(target));
  if (!remote) co_return;
  (void)co_await establish_tcp_tunnel(stream, *remote);
}

struct Tun::Impl {
  TunDevice device;
  std::shared_ptr<const Context> context;
  std::shared_ptr<OutboundManager> outbounds;
  TunSettings settings;

  asio::awaitable<Result<void>> serve(asio::any_io_executor base, std::shared_ptr<TunCounters> counters);
};

Tun::Tun(TunDevice device, std::shared_ptr<const Context> context,
         std::shared_ptr<OutboundManager> outbounds, TunSettings settings)
    : impl_(std::make_unique<Impl>(Impl{std::move(device), std::move(context), std::move(outbounds),
                                        std::move(settings)})),
      counters_(std::make_shared<TunCounters>()) {}
Tun::Tun(Tun&&) noexcept = default;
Tun::~Tun() = default;

asio::awaitable<Result<void>> Tun::run() {
  auto base = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(base);
  co_return co_await asio::co_spawn(strand, impl_->serve(base, counters_), asio::use_awaitable);
}

asio::awaitable<Result<void>> Tun::Impl::serve(asio::any_io_executor base,
                                               std::shared_ptr<TunCounters> counters) {
  auto ex = co_await asio::this_coro::executor;
  RunningCounters registered(counters);
  // The device writer runs on a strand of its own, on another worker than the reader:
  // a write hands the packet to the kernel's stack at once (the application's side of every
  // connection reacts inside that call), which would otherwise take the reader's time.
  auto write_ex = asio::make_strand(io::connection_executor_apart(base));
  if (auto moved = device.write_on(write_ex); !moved) co_return moved.error();
  auto out = std::make_shared<PacketChannel>(write_ex, kOutQueue);
  auto accepts = std::make_shared<AcceptChannel>(ex, kAcceptQueue);
  auto datagrams = std::make_shared<DatagramChannel>(ex, kDatagramQueue);

  lwip::InterfaceOptions options;
  options.mtu = device.mtu();
  options.output = [out, counters](std::span<const std::uint8_t> p) {
    if (!out->try_send(error_code{}, std::vector<std::uint8_t>(p.begin(), p.end()))) {
      ++counters->packets_out_dropped;
    }
  };
  options.on_tcp_accept = [accepts, counters](tcp_pcb* pcb, const SocketAddr& src,
                                              const SocketAddr& dst) {
    auto connection = lwip::attach(pcb);
    if (!accepts->try_send(error_code{}, Accepted{connection, src, dst})) {
      ++counters->tcp_dropped;
      return false;  // the core aborts it
    }
    return true;
  };
  options.on_udp = [datagrams, counters](std::span<const std::uint8_t> payload,
                                         const SocketAddr& src, const SocketAddr& dst) {
    ++counters->datagrams;
    if (!datagrams->try_send(error_code{}, Datagram{{payload.begin(), payload.end()}, src, dst})) {
      ++counters->datagrams_dropped;
    }
  };
  auto added = lwip::Interface::add(std::move(options));
  if (!added) co_return added.error();
  std::shared_ptr<lwip::Interface> iface = std::move(*added);
  auto sender = std::make_shared<UdpSender>(iface);
  auto plain_writer = std::make_shared<UdpTunInboundWriter>(sender);
  auto keep_alive = std::make_shared<UdpKeepAliveChannel>(ex, kUdpKeepAliveQueue);
  auto fake_keep_alive = std::make_shared<FakeKeepAliveChannel>(ex, kUdpKeepAliveQueue);
  auto relays = std::make_shared<Relays>();
  FakeDns* fake_dns = settings.fake_dns ? settings.fake_dns.get()
                     : context && context->fake_dns() ? context->fake_dns().get()
                                                      : nullptr;

  ExpiringCache<AssocKey, UdpAssociation, TableClock, AssocKeyHash> table(
      settings.max_associations, settings.association_ttl, ExpiryPolicy::since_access,
      TableClock{settings.clock});
  auto on_evict = [&](AssocKey&&, UdpAssociation&&, EvictReason reason) {
    if (reason == EvictReason::capacity) ++counters->associations_evicted;
    if (reason == EvictReason::expired) ++counters->associations_expired;
  };
  auto update_size = [&] { counters->associations = table.size(); };

  auto relay_dns = [&](Datagram& d) {
    if (relays->running.size() >= settings.max_dns_relays) {
      ++counters->dns_dropped;
      return;
    }
    const std::uint64_t id = relays->next_id++;
    auto signal = std::make_shared<asio::cancellation_signal>();
    relays->running.emplace(id, signal);
    counters->dns_in_flight = relays->running.size();
    ++counters->dns_relayed;
    DnsRelay relay{settings.local_dns, d.source, settings.dns_address, settings.dns_limit};
    asio::co_spawn(ex, resolve_one(relay, sender, std::move(d.payload)),
                   asio::bind_cancellation_slot(
                       signal->slot(), [relays, id, counters](std::exception_ptr, Result<void>) {
                         relays->running.erase(id);
                         counters->dns_in_flight = relays->running.size();
                       }));
  };

  auto dispatch = [&](Datagram& d) {
    if (d.destination == settings.dns_address) {
      relay_dns(d);
      return;
    }
    const bool fake = fake_dns != nullptr && fake_dns->is_fake(d.destination.ip());
    Address target = target_of(d.destination, fake ? fake_dns : nullptr);
    AssocKey key{d.source, fake ? std::optional(d.destination) : std::nullopt};
    // The test hook sees the datagram once the table and counters are up to date.
    std::optional<UdpPacket> seen;
    if (settings.on_udp) seen = UdpPacket{target, d.payload};
    auto hook = [&] {
      if (seen) settings.on_udp(d.source, seen->target, seen->payload);
    };
    if (UdpAssociation* found = table.get(key)) {
      UdpPacket packet{std::move(target), std::move(d.payload)};
      if (!found->try_send(packet)) ++counters->udp_dropped;
      hook();
      return;
    }
    std::optional<UdpAssociation> fresh;
    if (settings.on_udp) {
      fresh.emplace(std::make_shared<UdpPacketChannel>(ex, kUdpPacketQueue), nullptr);
    } else {
      UdpAssociationDeps deps{context, outbounds, keep_alive, plain_writer};
      if (fake) {
        deps.keep_alive = nullptr;
        deps.writer = std::make_shared<FakeSourceWriter>(
            sender, d.destination,
            [fake_keep_alive, key] { (void)fake_keep_alive->try_send(error_code{}, key); });
      }
      // Never on the reader's worker: the reader hands the association every datagram, and
      // both on one thread would halve what either can do.
      fresh.emplace(UdpAssociationContext::create(io::connection_executor_apart(base), d.source, deps));
    }
    UdpPacket packet{std::move(target), std::move(d.payload)};
    if (!fresh->try_send(packet)) {
      ++counters->udp_dropped;
      return;
    }
    table.put(std::move(key), std::move(*fresh), on_evict);
    ++counters->associations_created;
    update_size();
    hook();
  };

  Result<void> result;
  auto read_device = [&]() -> asio::awaitable<void> {
    // Packets already waiting in the device are read together and handed to lwIP under one
    // hold of its lock: the connections' threads then queue on the lock once per batch
    // instead of once per packet.
    std::vector<std::vector<std::uint8_t>> spare(kInputBatch - 1,
                                                 std::vector<std::uint8_t>(device.frame_size()));
    std::vector<std::span<const std::uint8_t>> batch;
    batch.reserve(kInputBatch);
    std::size_t taken = 0;
    for (;;) {
      auto packet = co_await device.read_packet();
      if (!packet) {
        result = packet.error();
        co_return;
      }
      batch.clear();
      batch.push_back(*packet);
      for (auto& buffer : spare) {
        auto more = device.try_read_packet(buffer);
        if (!more) break;
        batch.push_back(*more);
      }
      {
        lwip::Lock lock;
        for (const auto& p : batch) {
          // Not TCP or UDP, or no room: dropped.
          if (!iface->input(p)) ++counters->input_dropped;
        }
      }
      counters->packets_in += batch.size();
      // lwIP delivers datagrams only while it takes packets in: they are dispatched right
      // here, in order, so a batch (smaller than their queue) never overflows it.
      while (datagrams->try_receive([&](error_code, Datagram d) { dispatch(d); })) {
      }
      // A busy device gives the writer's queue and the other sources a turn after every
      // batch's worth of packets (a read that finds the device empty waits anyway).
      taken += batch.size();
      if (taken >= kInputBatch) {
        taken = 0;
        co_await asio::post(ex, asio::use_awaitable);
      }
    }
  };
  auto write_device = [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> packet;
    for (std::size_t burst = 1;; ++burst) {
      // Queued packets are taken without a round through the scheduler; only an empty queue
      // is waited on.
      error_code closed;
      if (out->try_receive([&](error_code ec, std::vector<std::uint8_t> p) {
            closed = ec;
            packet = std::move(p);
          })) {
        if (closed) co_return;
      } else {
        auto [ec, p] = co_await out->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        packet = std::move(p);
      }
      if (co_await device.write_packet(packet)) {
        ++counters->packets_out;
      } else {
        ++counters->write_failed;  // and the packet dropped
      }
      // A writer that always finds a packet gives its worker's other work a turn now and then.
      if (burst % 16 == 0) co_await asio::post(write_ex, asio::use_awaitable);
    }
  };
  auto accept = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto [ec, a] = co_await accepts->async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++counters->tcp_accepted;
      auto cex = io::connection_executor(base);
      AnyStream stream = lwip::make_tcp_stream(std::move(a.connection), cex);
      if (settings.on_tcp) {
        settings.on_tcp(std::move(stream), a.source, a.destination);
      } else {
        asio::co_spawn(cex,
                       handle_redir_client(context, outbounds, std::move(stream), a.source,
                                           a.destination),
                       asio::detached);
      }
    }
  };
  auto refresh = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto [ec, peer] = co_await keep_alive->async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      (void)table.get(AssocKey{peer, std::nullopt});
    }
  };
  auto refresh_fake = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto [ec, key] = co_await fake_keep_alive->async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      (void)table.get(key);
    }
  };
  auto sweep = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(ex);
    for (;;) {
      table.purge_expired(on_evict);
      update_size();
      timer.expires_after(settings.association_ttl);
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  };

  co_await (read_device() || asio::co_spawn(write_ex, write_device(), asio::use_awaitable) ||
            accept() || refresh() || refresh_fake() || sweep());

  // Stop what the loop started: DNS relays, associations, queued connections, the interface.
  std::vector<std::shared_ptr<asio::cancellation_signal>> running;
  for (auto& [id, s] : relays->running) running.push_back(s);
  for (auto& s : running) s->emit(asio::cancellation_type::terminal);
  table.clear(on_evict);
  update_size();
  accepts->close();
  datagrams->close();
  out->close();
  keep_alive->close();
  fake_keep_alive->close();
  sender->close();
  iface.reset();
  device.close();
  co_return result;
}

}  // namespace zorvik::tun
