// Xmux pools: the long-lived HTTP/2 connections that the XHTTP streams of one
// line share, with their reuse limits.
//
// A pooled connection lives on the loop of the connection that dialled it
// (h2::Connection runs on a strand there); every user on another loop reaches
// it through the connection's own operations, which hop onto that strand and
// complete back on the caller's executor. The pool only keeps handles and
// counters: its list is guarded by a plain mutex held for one short scan or
// insertion, never across a wait, so any loop may acquire from it.
//
// A connection counts as dead, and is dropped at the next acquisition, when
// its keep-alive PING failed, or when it no longer takes new streams: the
// server sent GOAWAY, or the connection has ended (its driver finished). So a
// closed connection is never handed out again and the next stream dials anew.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/conn_pools.hpp"
#include "common/address/address.hpp"
#include "common/error.hpp"
#include "relay/spec/outbound_error.hpp"
#include "relay/h2/connection.hpp"
#include "relay/spec/xhttp_spec.hpp"

namespace zorvik {

using Counter = std::shared_ptr<std::atomic<std::uint32_t>>;
using DeadFlag = std::shared_ptr<std::atomic<bool>>;

// The resolved limits of one pool.
struct XmuxConf {
  enum class Limit : std::uint8_t { MaxConcurrency, MaxConnections };
  Limit limit = Limit::MaxConnections;
  std::uint32_t limit_value = 3;
  std::optional<std::uint32_t> c_max_reuse_times;
  std::optional<std::chrono::seconds> keep_alive;
  std::uint64_t h_max_reusable_secs = 0;
  std::uint32_t h_max_request_times = 0;

  // Defaults: at most 3 connections, keep-alive 45 s, request limit a random
  // 600..=900 and age limit a random 1800..=3000 s (drawn once per call).
  static Result<XmuxConf, OutBoundError> resolve(const std::optional<XmuxSpec>& spec);
};

// What an acquisition hands out.
struct AcquiredConn {
  h2::Connection sender;
  Result<SocketAddr> local_addr;
  Result<bool> nodelay;
  Counter active;
  Counter requests;
};

// What registering a new connection gives its first stream and keep-alive.
struct RegisteredConn {
  Counter active;
  DeadFlag dead;
  Counter requests;
  // Expires when the pool drops the entry; for the keep-alive task.
  std::weak_ptr<h2::Connection> conn;
};

class XmuxPool {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit XmuxPool(XmuxConf conf, Clock clock = &std::chrono::steady_clock::now);

  const XmuxConf& conf() const noexcept { return conf_; }

  // Prunes spent and dead connections, then picks a usable one at random
  // (counting one more stream, request and reuse), or nothing: the caller
  // dials, registers and opens on the new connection.
  std::optional<AcquiredConn> try_acquire();

  // Adds a freshly dialled connection with requests = active = 1. Limits are
  // not looked at: openers that dialled at the same time all get in. With a
  // concurrency limit of 0 nothing is kept (no entry could be handed out).
  RegisteredConn register_conn(h2::Connection sender, std::optional<SocketAddr> local_addr,
                               std::optional<bool> nodelay);

  std::size_t size() const;

 private:
  struct Entry {
    std::chrono::steady_clock::time_point created_at;
    std::optional<SocketAddr> local_addr;
    std::shared_ptr<h2::Connection> sender;
    Counter requests;
    Counter active;
    DeadFlag dead;
    std::uint32_t reuse_count = 0;
    std::optional<bool> nodelay;
  };
  bool keep(const Entry& e, std::chrono::steady_clock::time_point now) const;

  XmuxConf conf_;
  Clock clock_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

namespace xhttp {

// The HTTP/2 pool of `id`, created with freshly resolved limits on first use.
// A resolution error: kind other, "parse config from outbound config err:...".
Result<std::shared_ptr<XmuxPool>> h2_pool(ConnPools& pools, const PoolId& id,
                                          const std::optional<XmuxSpec>& xmux);

// Every `period`: stop when the connection has left its pool or `dead` is
// set; otherwise PING, waiting at most `period` for the answer; a failure
// sets `dead`. The task holds the connection only while it pings.
void spawn_keepalive(const boost::asio::any_io_executor& ex, std::weak_ptr<h2::Connection> conn,
                     std::chrono::seconds period, DeadFlag dead);

// Uniform in [lo, hi], both included, from the secure generator.
std::uint64_t random_between(std::uint64_t lo, std::uint64_t hi);

// The reuse, request and age limits a pooled connection must still meet to
// be handed out (its age taken as 0 when the clock reads earlier).
bool within_limits(const XmuxConf& conf, std::uint32_t reuse_count, std::uint32_t requests,
                   std::chrono::steady_clock::time_point created_at,
                   std::chrono::steady_clock::time_point now);

// After pruning: the entry to hand out, picked at random among the usable
// ones, or null when the caller must dial (fewer connections than the
// connection limit, or every one at the concurrency limit). The pick counts
// one more reuse, request and active stream. Entries need `active`,
// `requests` and `reuse_count`.
template <class Entry>
Entry* pick_entry(const XmuxConf& conf, std::vector<Entry>& entries) {
  const bool by_connections = conf.limit == XmuxConf::Limit::MaxConnections;
  if (by_connections && entries.size() < conf.limit_value) return nullptr;
  std::vector<Entry*> usable;
  for (auto& e : entries) {
    if (by_connections || e.active->load() < conf.limit_value) usable.push_back(&e);
  }
  if (usable.empty()) return nullptr;
  Entry& e = *usable[random_between(0, usable.size() - 1)];
  e.reuse_count += 1;
  e.requests->fetch_add(1);
  e.active->fetch_add(1);
  return &e;
}

}  // namespace xhttp

}  // namespace zorvik
