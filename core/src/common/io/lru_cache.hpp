// LruCache: a map with a capacity that drops its least recently used entry when full.
// get() and put() count as use; peek() and contains() do not. Every operation is O(1) on
// average. Not thread-safe: the owner locks around it.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

namespace zorvik {

template <class K, class V, class Hash = std::hash<K>, class KeyEqual = std::equal_to<K>>
class LruCache {
 public:
  // A capacity of 0 keeps nothing: every put hands its entry straight back as evicted.
  explicit LruCache(std::size_t capacity) : capacity_(capacity) {}

  LruCache(LruCache&&) = default;
  LruCache& operator=(LruCache&&) = default;
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  std::size_t size() const noexcept { return map_.size(); }
  std::size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return map_.empty(); }

  // The value, marked as most recently used; nullptr when absent. The pointer stays valid
  // until the entry is removed or evicted.
  V* get(const K& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    order_.splice(order_.end(), order_, it->second.position);
    return &it->second.value;
  }

  // The value without changing the order; nullptr when absent.
  const V* peek(const K& key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second.value;
  }

  bool contains(const K& key) const { return map_.find(key) != map_.end(); }

  // Inserts or replaces `key`'s value and marks it most recently used. Returns the entry that
  // had to leave to stay within the capacity, if any.
  std::optional<std::pair<K, V>> put(K key, V value) {
    auto it = map_.find(key);
    if (it != map_.end()) {
      it->second.value = std::move(value);
      order_.splice(order_.end(), order_, it->second.position);
      return std::nullopt;
    }
    if (capacity_ == 0) return std::pair<K, V>(std::move(key), std::move(value));
    std::optional<std::pair<K, V>> evicted;
    if (map_.size() >= capacity_) evicted = pop_oldest();
    auto [pos, inserted] = map_.try_emplace(std::move(key), std::move(value));
    (void)inserted;
    try {
      order_.push_back(&pos->first);
    } catch (...) {
      map_.erase(pos);
      throw;
    }
    pos->second.position = std::prev(order_.end());
    return evicted;
  }

  // Removes `key` and returns its value.
  std::optional<V> take(const K& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    std::optional<V> out(std::move(it->second.value));
    order_.erase(it->second.position);
    map_.erase(it);
    return out;
  }

  bool erase(const K& key) { return take(key).has_value(); }

  // Removes and returns the least recently used entry.
  std::optional<std::pair<K, V>> pop_oldest() {
    if (order_.empty()) return std::nullopt;
    // Extract the node first: the map still needs the key intact to unlink it.
    auto node = map_.extract(map_.find(*order_.front()));
    order_.pop_front();
    return std::optional<std::pair<K, V>>(std::in_place, std::move(node.key()),
                                          std::move(node.mapped().value));
  }

  void clear() noexcept {
    order_.clear();
    map_.clear();
  }

  // Visits the entries from least to most recently used, without changing the order.
  template <class F>
  void for_each(F&& f) const {
    for (const K* key : order_) f(*key, map_.find(*key)->second.value);
  }

 private:
  struct Entry {
    template <class... Args>
    explicit Entry(Args&&... args) : value(std::forward<Args>(args)...) {}
    V value;
    typename std::list<const K*>::iterator position;
  };

  std::size_t capacity_;
  // Recency order, oldest first; it points at the keys inside map_'s nodes, which stay put
  // when the map rehashes.
  std::list<const K*> order_;
  std::unordered_map<K, Entry, Hash, KeyEqual> map_;
};

}  // namespace zorvik
