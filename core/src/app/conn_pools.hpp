// ConnPools: the registry of pooled connections of one engine run (or one
// latency ping). Every run gets a new, empty registry, so no pooled HTTP/2 or
// HTTP/3 connection and no Sarnix session outlives the run that dialled it.
//
// The registry only maps keys to shared pools; the pools themselves (their
// limits, their connection lists and how they hand connections out) belong to
// the transports that use them and are declared there. Holding them through
// shared_ptr lets this header name them without knowing their layout.
#pragma once

#include "common/error.hpp"
#include "common/io/async_mutex.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace zorvik {

class XmuxPool;        // pooled XHTTP connections over HTTP/2
class XmuxH3Pool;      // pooled XHTTP connections over HTTP/3
namespace sarnix {
struct SarnixPoolState;  // one pooled Sarnix session
}  // namespace sarnix

// A pool's key: the outbound's identity (the hash of its settings text) and a
// side, 0 for the main connection and 1 for a separate download connection.
// Outbounds with the same settings text share their pools.
struct PoolId {
  std::uint64_t outbound_id = 0;
  std::uint8_t side = 0;

  static constexpr std::uint8_t kMainSide = 0;
  static constexpr std::uint8_t kDownloadSide = 1;

  friend bool operator==(const PoolId&, const PoolId&) = default;
};

struct PoolIdHash {
  std::size_t operator()(const PoolId& id) const noexcept {
    // The identity is already a hash; fold the side in so the two sides of
    // one outbound land in different buckets.
    return std::hash<std::uint64_t>{}(id.outbound_id * 0x9e3779b97f4a7c15ULL + id.side);
  }
};

// The shared cell of one pooled Sarnix outbound: whoever opens a stream or
// rebuilds the session holds `mutex` meanwhile; `state` is null until the
// first session is made.
struct SarnixSlot {
  AsyncMutex mutex;
  std::shared_ptr<sarnix::SarnixPoolState> state;
};

class ConnPools {
 public:
  ConnPools() = default;
  ConnPools(const ConnPools&) = delete;
  ConnPools& operator=(const ConnPools&) = delete;

  // The Sarnix slot of an outbound (always side 0), created empty on first
  // use. Never fails.
  std::shared_ptr<SarnixSlot> sarnix(std::uint64_t outbound_id);

  // The HTTP/2 (HTTP/3) pool of `id`. On first use `make()` creates it while
  // the map is locked, so concurrent first users get one pool; when `make`
  // fails nothing is inserted and the next call tries again. `make` must not
  // wait on anything: it runs under a blocking lock.
  template <class Make>
  Result<std::shared_ptr<XmuxPool>> h2(const PoolId& id, Make&& make) {
    return find_or_make(h2_, id, std::forward<Make>(make));
  }
  template <class Make>
  Result<std::shared_ptr<XmuxH3Pool>> h3(const PoolId& id, Make&& make) {
    return find_or_make(h3_, id, std::forward<Make>(make));
  }

  // Drops every pool and slot. Pools still in use elsewhere live on with
  // their users; the registry forgets them. They are released after the
  // locks are let go, so a pool's teardown never runs under a map lock.
  void clear();

  std::size_t h2_count() const { return h2_.size(); }
  std::size_t h3_count() const { return h3_.size(); }
  std::size_t sarnix_count() const { return sarnix_.size(); }
  bool empty() const { return h2_count() == 0 && h3_count() == 0 && sarnix_count() == 0; }

 private:
  template <class T>
  struct Map {
    mutable std::mutex mutex;
    std::unordered_map<PoolId, std::shared_ptr<T>, PoolIdHash> entries;

    std::size_t size() const {
      std::lock_guard lock(mutex);
      return entries.size();
    }
    // Empties the map and hands its entries to the caller.
    std::unordered_map<PoolId, std::shared_ptr<T>, PoolIdHash> take() {
      std::unordered_map<PoolId, std::shared_ptr<T>, PoolIdHash> out;
      std::lock_guard lock(mutex);
      out.swap(entries);
      return out;
    }
  };

  template <class T, class Make>
  static Result<std::shared_ptr<T>> find_or_make(Map<T>& map, const PoolId& id, Make&& make) {
    std::lock_guard lock(map.mutex);
    if (auto it = map.entries.find(id); it != map.entries.end()) return it->second;
    Result<std::shared_ptr<T>> made = std::forward<Make>(make)();
    if (!made) return made;
    map.entries.emplace(id, *made);
    return made;
  }

  Map<XmuxPool> h2_;
  Map<XmuxH3Pool> h3_;
  Map<SarnixSlot> sarnix_;
};

}  // namespace zorvik
