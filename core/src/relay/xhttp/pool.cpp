/*
 * Keeps a list of shared HTTP/2 connections and lends them to new streams. A stream first calls
 * try_acquire, which prunes the list and picks an entry; on an empty result it dials and calls
 * register_conn. The counters and the dead flag are shared pointers to atomics, so their holders
 * change them without the mutex and the pool sees the change at the next acquisition. A detached
 * ping task reports a failed connection through that same flag.
 */
#include "relay/xhttp/pool.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <span>

#include "common/crypto/random.hpp"
#include "outbound/xhttp_resolve.hpp"

namespace zorvik {

namespace asio = boost::asio;

Result<XmuxConf, OutBoundError> XmuxConf::resolve(const std::optional<XmuxSpec>& spec) {
  // A spec that sets both limits ends here, so the branch below never has to choose between them.
  if (auto r = check_xmux(spec); !r) return r.error();
  const XmuxSpec s = spec.value_or(XmuxSpec{});
  XmuxConf c;
  if (s.max_concurrency) {
    c.limit = Limit::MaxConcurrency;
    c.limit_value = *s.max_concurrency;
  } else {
    c.limit = Limit::MaxConnections;
    c.limit_value = s.max_connections.value_or(3);
  }
  c.c_max_reuse_times = s.c_max_reuse_times;
  c.h_max_request_times = s.h_max_request_times
                              ? *s.h_max_request_times
                              : static_cast<std::uint32_t>(xhttp::random_between(600, 900));
  c.h_max_reusable_secs = s.h_max_reusable_secs ? *s.h_max_reusable_secs
                                                : xhttp::random_between(1800, 3000);
  // Unset and 0 both give 45 s, 7 gives 7 s, and a negative period leaves keep_alive empty.
  const std::int64_t ka = s.h_keep_alive_period.value_or(0);
  if (ka == 0) {
    c.keep_alive = std::chrono::seconds(45);
  } else if (ka > 0) {
    c.keep_alive = std::chrono::seconds(ka);
  }
  return c;
}

XmuxPool::XmuxPool(XmuxConf conf, Clock clock) : conf_(conf), clock_(std::move(clock)) {}

bool XmuxPool::keep(const Entry& e, std::chrono::steady_clock::time_point now) const {
  if (e.dead->load()) return false;
  // GOAWAY received or the connection ended: the next stream dials anew.
  if (!e.sender->can_open()) {
    // The flag is shared with the ping task, which therefore stops at its next wake-up.
    e.dead->store(true);
    return false;
  }
  return xhttp::within_limits(conf_, e.reuse_count, e.requests->load(), e.created_at, now);
}

std::optional<AcquiredConn> XmuxPool::try_acquire() {
  // The clock is read before the lock, so an entry registered in between can carry a later
  // created_at; within_limits counts that as age 0.
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  // Pruning has to come before the pick: pick_entry compares the list size with the connection
  // limit, and a spent entry would count as a connection and could be handed out.
  std::erase_if(entries_, [&](const Entry& e) { return !keep(e, now); });
  Entry* picked = xhttp::pick_entry(conf_, entries_);
  if (picked == nullptr) return std::nullopt;
  Entry& e = *picked;
  // The handle and counters are copied while the lock is held, because a later insertion or
  // erasure may move or destroy the entry.
  AcquiredConn out{*e.sender,
                   e.local_addr ? Result<SocketAddr>(*e.local_addr)
                                : Result<SocketAddr>(Error(ErrorKind::other,
                                                           "pooled connection: no local addr recorded")),
                   e.nodelay ? Result<bool>(*e.nodelay)
                             : Result<bool>(Error(ErrorKind::other,
                                                  "pooled connection: no nodelay recorded")),
                   e.active, e.requests};
  return out;
}

RegisteredConn XmuxPool::register_conn(h2::Connection sender, std::optional<SocketAddr> local_addr,
                                       std::optional<bool> nodelay) {
  Entry e;
  e.local_addr = local_addr;
  e.sender = std::make_shared<h2::Connection>(std::move(sender));
  e.requests = std::make_shared<std::atomic<std::uint32_t>>(1);
  e.active = std::make_shared<std::atomic<std::uint32_t>>(1);
  e.dead = std::make_shared<std::atomic<bool>>(false);
  e.nodelay = nodelay;
  // conn becomes a weak pointer here and the entry keeps the owning one, so erasing the entry, or
  // the early return below, lets conn expire.
  RegisteredConn out{e.active, e.dead, e.requests, e.sender};
  // With a concurrency limit of 0 no entry is ever handed out: kept, it would
  // only hold its connection open after its stream. The stream keeps the
  // connection; the pool does not.
  if (conf_.limit == XmuxConf::Limit::MaxConcurrency && conf_.limit_value == 0) return out;
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  e.created_at = now;
  entries_.push_back(std::move(e));
  return out;
}

std::size_t XmuxPool::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

namespace xhttp {

std::uint64_t random_between(std::uint64_t lo, std::uint64_t hi) {
  if (lo >= hi) return lo;
  // Wraps to 0 only when lo is 0 and hi is the largest 64-bit value.
  const std::uint64_t span = hi - lo + 1;
  if (span == 0) {  // the whole 64-bit range
    std::uint64_t r = 0;
    crypto::random_bytes(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&r), sizeof r));
    return r;
  }
  // The largest multiple of span that fits in 64 bits. Draws at or above it are repeated, since a
  // plain modulo would favour the low results; for 600 to 900 the span is 301.
  const std::uint64_t limit = UINT64_MAX - (UINT64_MAX % span);
  std::uint64_t r = 0;
  do {
    crypto::random_bytes(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&r), sizeof r));
  } while (r >= limit);
  return lo + r % span;
}

bool within_limits(const XmuxConf& conf, std::uint32_t reuse_count, std::uint32_t requests,
                   std::chrono::steady_clock::time_point created_at,
                   std::chrono::steady_clock::time_point now) {
  // reuse_count leaves out the stream that dialled, hence the + 1. With a limit of 3, counts 0 and
  // 1 pass and 2 fails, which makes three streams in all.
  if (conf.c_max_reuse_times && reuse_count + 1 >= *conf.c_max_reuse_times) return false;
  if (requests >= conf.h_max_request_times) return false;
  const auto age = now > created_at ? now - created_at : std::chrono::steady_clock::duration(0);
  return age <= std::chrono::seconds(conf.h_max_reusable_secs);
}

Result<std::shared_ptr<XmuxPool>> h2_pool(ConnPools& pools, const PoolId& id,
                                          const std::optional<XmuxSpec>& xmux) {
  return pools.h2(id, [&]() -> Result<std::shared_ptr<XmuxPool>> {
    // The random limits are drawn inside the factory, so a pool keeps one draw for its lifetime
    // instead of getting new limits with each stream.
    auto conf = XmuxConf::resolve(xmux);
    if (!conf) return conf.error().to_error();
    return std::make_shared<XmuxPool>(*conf);
  });
}

void spawn_keepalive(const asio::any_io_executor& ex, std::weak_ptr<h2::Connection> conn,
                     std::chrono::seconds period, DeadFlag dead) {
  asio::co_spawn(
      ex,
      [conn = std::move(conn), period, dead = std::move(dead)]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
          // The wait restarts only after the previous answer, so a connection that falls silent is
          // noticed after up to about two periods: 45 s of waiting and 45 s of PING.
          timer.expires_after(period);
          co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
          if (dead->load()) co_return;
          std::shared_ptr<h2::Connection> c = conn.lock();
          if (!c) co_return;  // the pool has let go of the connection
          // The task pings through its own copy of the handle and gives up the shared pointer
          // first, so conn can expire as soon as the pool erases the entry, even during a PING.
          const h2::Connection handle = *c;
          c.reset();
          auto rtt = co_await handle.ping(period);
          if (!rtt) {
            dead->store(true);
            co_return;
          }
        }
      },
      asio::detached);
}

}  // namespace xhttp

}  // namespace zorvik
