// ExpiringCache: a map whose entries expire a fixed time after they were last inserted (or,
// as configured, last inserted or read), with a capacity.
//
// Values often own something that must be closed (a UDP association, a pooled session), so
// no value disappears silently: every value that leaves the cache other than through take()
// is handed to an eviction callback `on_evict(K&& key, V&& value, EvictReason)`, from put()
// (the replaced value, the expired entries it sweeps, the entry evicted for room),
// purge_expired() and clear(). An expired entry is invisible to get/peek/contains but stays
// stored until one of those calls hands it over.
//
// An entry is expired once `now - last_touch >= ttl`. When full, the entry touched longest
// ago (the next to expire) is evicted. The clock is a template parameter and an object, so
// tests can move time by hand. Not thread-safe: the owner locks around it. The eviction
// callback runs with the cache consistent but must not call back into it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

namespace zorvik {

enum class ExpiryPolicy {
  since_insert,  // life counted from the last put of the key
  since_access,  // life counted from the last put or get of the key
};

enum class EvictReason { replaced, expired, capacity, cleared };

template <class K, class V, class Clock = std::chrono::steady_clock, class Hash = std::hash<K>,
          class KeyEqual = std::equal_to<K>>
class ExpiringCache {
 public:
  using time_point = typename Clock::time_point;
  using duration = typename Clock::duration;

  // A capacity of 0 keeps nothing: every put hands its entry straight back as evicted.
  ExpiringCache(std::size_t capacity, duration ttl,
                ExpiryPolicy policy = ExpiryPolicy::since_access, Clock clock = Clock())
      : capacity_(capacity), ttl_(ttl), policy_(policy), clock_(std::move(clock)) {}

  ExpiringCache(ExpiringCache&&) = default;
  ExpiringCache& operator=(ExpiringCache&&) = default;
  ExpiringCache(const ExpiringCache&) = delete;
  ExpiringCache& operator=(const ExpiringCache&) = delete;

  // Entries stored, including expired ones not yet handed over.
  std::size_t size() const noexcept { return map_.size(); }
  std::size_t capacity() const noexcept { return capacity_; }
  duration ttl() const noexcept { return ttl_; }
  ExpiryPolicy policy() const noexcept { return policy_; }

  // The live value (its life renewed under since_access); nullptr when absent or expired.
  V* get(const K& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    const time_point now = clock_.now();
    if (expired(it->second, now)) return nullptr;
    if (policy_ == ExpiryPolicy::since_access) touch(it->second, now);
    return &it->second.value;
  }

  // The live value without renewing it.
  const V* peek(const K& key) const {
    auto it = map_.find(key);
    if (it == map_.end() || expired(it->second, clock_.now())) return nullptr;
    return &it->second.value;
  }

  bool contains(const K& key) const { return peek(key) != nullptr; }

  // Inserts or replaces `key`'s value, which starts a new life. First hands over the expired
  // entries, then the replaced value, then the oldest entry if there is no room.
  template <class OnEvict>
  void put(K key, V value, OnEvict&& on_evict) {
    const time_point now = clock_.now();
    purge_expired_at(now, on_evict);
    auto it = map_.find(key);
    if (it != map_.end()) {
      V old = std::exchange(it->second.value, std::move(value));
      touch(it->second, now);
      on_evict(std::move(key), std::move(old), EvictReason::replaced);
      return;
    }
    if (capacity_ == 0) {
      on_evict(std::move(key), std::move(value), EvictReason::capacity);
      return;
    }
    if (map_.size() >= capacity_) evict_front(on_evict, EvictReason::capacity);
    auto [pos, inserted] = map_.try_emplace(std::move(key), std::move(value), now);
    (void)inserted;
    try {
      order_.push_back(&pos->first);
    } catch (...) {
      map_.erase(pos);
      throw;
    }
    pos->second.position = std::prev(order_.end());
  }

  // put() for values that need no closing: evicted values are simply destroyed.
  void put(K key, V value) {
    put(std::move(key), std::move(value), [](K&&, V&&, EvictReason) {});
  }

  // Removes `key` and returns its value, expired or not.
  std::optional<V> take(const K& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    std::optional<V> out(std::move(it->second.value));
    order_.erase(it->second.position);
    map_.erase(it);
    return out;
  }

  // Hands over every expired entry, oldest first; returns how many.
  template <class OnEvict>
  std::size_t purge_expired(OnEvict&& on_evict) {
    return purge_expired_at(clock_.now(), on_evict);
  }

  // Hands over every entry, oldest first.
  template <class OnEvict>
  void clear(OnEvict&& on_evict) {
    while (!order_.empty()) evict_front(on_evict, EvictReason::cleared);
  }

  // When the oldest entry expires (for the owner's purge timer); nullopt when empty.
  std::optional<time_point> next_expiry() const {
    if (order_.empty()) return std::nullopt;
    return map_.find(*order_.front())->second.touched + ttl_;
  }

  // Visits the live entries, oldest first, without renewing them.
  template <class F>
  void for_each(F&& f) const {
    const time_point now = clock_.now();
    for (const K* key : order_) {
      const Entry& e = map_.find(*key)->second;
      if (!expired(e, now)) f(*key, e.value);
    }
  }

 private:
  struct Entry {
    template <class Arg>
    Entry(Arg&& v, time_point t) : value(std::forward<Arg>(v)), touched(t) {}
    V value;
    time_point touched;
    typename std::list<const K*>::iterator position;
  };

  bool expired(const Entry& e, time_point now) const { return now - e.touched >= ttl_; }

  void touch(Entry& e, time_point now) {
    e.touched = now;
    order_.splice(order_.end(), order_, e.position);
  }

  // The list is in order of last touch, so the expired entries are all at its front.
  template <class OnEvict>
  std::size_t purge_expired_at(time_point now, OnEvict& on_evict) {
    std::size_t n = 0;
    while (!order_.empty() && expired(map_.find(*order_.front())->second, now)) {
      evict_front(on_evict, EvictReason::expired);
      ++n;
    }
    return n;
  }

  template <class OnEvict>
  void evict_front(OnEvict& on_evict, EvictReason reason) {
    // Extract the node first: the map still needs the key intact to unlink it.
    auto node = map_.extract(map_.find(*order_.front()));
    order_.pop_front();
    on_evict(std::move(node.key()), std::move(node.mapped().value), reason);
  }

  std::size_t capacity_;
  duration ttl_;
  ExpiryPolicy policy_;
  Clock clock_;
  // Order of last touch, oldest first; it points at the keys inside map_'s nodes.
  std::list<const K*> order_;
  std::unordered_map<K, Entry, Hash, KeyEqual> map_;
};

}  // namespace zorvik
