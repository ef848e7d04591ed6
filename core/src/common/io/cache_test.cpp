/*
 * Tests the two caches for which entry leaves, when it leaves and who receives its value. The
 * LruCache tests use the optional returned by put(), take() and pop_oldest(), while the
 * ExpiringCache tests collect departures through a callback and move time with ManualClock, so no
 * test sleeps. Fixed scenarios pin down the eviction order and the expiry boundaries. Two
 * randomised tests with fixed seeds then compare each cache with simple bookkeeping: an ordered
 * vector for LruCache and a multiset of outstanding values for ExpiringCache.
 */
#include "common/io/expiring_cache.hpp"
#include "common/io/lru_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace zorvik {
namespace {

using namespace std::chrono_literals;

// Collects keys in for_each() order, which the tests expect to run from least to most recently
// used.
template <class K, class V>
std::vector<K> keys_in_order(const LruCache<K, V>& cache) {
  std::vector<K> out;
  cache.for_each([&](const K& k, const V&) { out.push_back(k); });
  return out;
}

TEST(LruCache, EvictsLeastRecentlyUsedAndGetRefreshes) {
  LruCache<std::string, int> cache(3);
  EXPECT_FALSE(cache.put("a", 1));
  EXPECT_FALSE(cache.put("b", 2));
  EXPECT_FALSE(cache.put("c", 3));
  ASSERT_NE(cache.get("a"), nullptr);  // a is now the most recent

  // The order is now b, c, a, so adding d pushes out b and leaves c, a, d.
  auto evicted = cache.put("d", 4);
  ASSERT_TRUE(evicted);
  EXPECT_EQ(evicted->first, "b");
  EXPECT_EQ(evicted->second, 2);

  // peek and contains do not count as use.
  ASSERT_NE(cache.peek("c"), nullptr);
  EXPECT_TRUE(cache.contains("c"));
  // c is still the oldest because the lookups above did not move it; a refresh by either of them
  // would make a the victim here.
  evicted = cache.put("e", 5);
  ASSERT_TRUE(evicted);
  EXPECT_EQ(evicted->first, "c");

  EXPECT_EQ(keys_in_order(cache), (std::vector<std::string>{"a", "d", "e"}));
  EXPECT_EQ(cache.size(), 3u);
}

TEST(LruCache, PutOfPresentKeyReplacesAndRefreshesWithoutEviction) {
  LruCache<int, std::string> cache(2);
  cache.put(1, "one");
  cache.put(2, "two");
  // The result is empty although "one" is overwritten: put() reports only an entry pushed out by
  // capacity. The order becomes 2, 1, so the next new key evicts 2.
  EXPECT_FALSE(cache.put(1, "uno"));
  EXPECT_EQ(cache.size(), 2u);
  auto evicted = cache.put(3, "three");
  ASSERT_TRUE(evicted);
  EXPECT_EQ(evicted->first, 2);
  ASSERT_NE(cache.get(1), nullptr);
  EXPECT_EQ(*cache.get(1), "uno");
}

TEST(LruCache, TakePopAndZeroCapacity) {
  // A move-only value type makes this test compile only if values are moved through put(), take()
  // and pop_oldest() without a copy.
  LruCache<int, std::unique_ptr<int>> cache(2);
  cache.put(1, std::make_unique<int>(10));
  cache.put(2, std::make_unique<int>(20));
  auto taken = cache.take(1);
  ASSERT_TRUE(taken);
  EXPECT_EQ(**taken, 10);
  EXPECT_FALSE(cache.take(1));
  EXPECT_FALSE(cache.erase(1));
  auto oldest = cache.pop_oldest();
  ASSERT_TRUE(oldest);
  EXPECT_EQ(oldest->first, 2);
  EXPECT_TRUE(cache.empty());
  EXPECT_FALSE(cache.pop_oldest());

  // With no room at all, put() hands the new pair straight back, so the caller still owns the
  // value.
  LruCache<int, int> none(0);
  auto back = none.put(7, 70);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, std::make_pair(7, 70));
  EXPECT_TRUE(none.empty());
}

// Random operations against a plain list model: catches broken links between the order list
// and the map (stale pointers after rehash, keys moved out before unlinking).
TEST(LruCache, MatchesReferenceModelUnderRandomOperations) {
  for (std::size_t capacity : {1u, 3u, 17u}) {
    LruCache<int, int> cache(capacity);
    std::vector<std::pair<int, int>> model;  // oldest first
    // Seeding with the capacity makes each run repeatable, so a reported step number can be
    // reproduced.
    std::mt19937 rng(static_cast<unsigned>(capacity));
    auto find = [&](int k) {
      return std::find_if(model.begin(), model.end(), [k](auto& e) { return e.first == k; });
    };
    for (int step = 0; step < 3000; ++step) {
      // Forty keys against at most 17 places give a mix of hits, misses and evictions.
      const int key = static_cast<int>(rng() % 40);
      switch (rng() % 4) {
        case 0:
        case 1: {
          auto evicted = cache.put(key, step);
          std::optional<std::pair<int, int>> expected;
          // Presence is checked before fullness, because replacing a key in a full cache must not
          // evict anything.
          if (auto it = find(key); it != model.end()) {
            model.erase(it);
          } else if (model.size() == capacity) {
            expected = model.front();
            model.erase(model.begin());
          }
          model.emplace_back(key, step);
          ASSERT_EQ(evicted, expected) << "step " << step;
          break;
        }
        case 2: {
          int* v = cache.get(key);
          auto it = find(key);
          ASSERT_EQ(v != nullptr, it != model.end()) << "step " << step;
          if (v) {
            ASSERT_EQ(*v, it->second);
            // Copied first because erase() invalidates the iterator; pushing the copy to the back
            // mirrors the refresh done by get().
            auto e = *it;
            model.erase(it);
            model.push_back(e);
          }
          break;
        }
        default: {
          auto v = cache.take(key);
          auto it = find(key);
          ASSERT_EQ(v.has_value(), it != model.end());
          if (v) {
            ASSERT_EQ(*v, it->second);
            model.erase(it);
          }
        }
      }
    }
    // The steps above compare only returned values; this compares the complete remaining contents
    // and their order.
    std::vector<std::pair<int, int>> got;
    cache.for_each([&](int k, int v) { got.emplace_back(k, v); });
    EXPECT_EQ(got, model);
  }
}

// A clock the test moves by hand.
struct ManualClock {
  using duration = std::chrono::milliseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ManualClock>;
  static constexpr bool is_steady = true;

  // Shared between copies, so advance() on the test's clock also moves any copy held by a cache.
  // The pointer also lets advance() be const.
  std::shared_ptr<time_point> current = std::make_shared<time_point>(duration(1'000'000));
  time_point now() const { return *current; }
  void advance(duration d) const { *current += d; }
};

using Evicted = std::tuple<std::string, int, EvictReason>;

// Holds a pointer, so copies of the recorder append to the same vector, which must outlive the
// calls that use it.
struct Recorder {
  std::vector<Evicted>* out;
  void operator()(std::string&& k, int&& v, EvictReason r) const { out->emplace_back(k, v, r); }
};

using Cache = ExpiringCache<std::string, int, ManualClock>;

// An entry lives while its age is strictly below the TTL: with 300 s, it is alive at 299,999 ms
// and expired at 300,000 ms under both policies.
TEST(ExpiringCache, ExpiresExactlyAtTheTtlBoundary) {
  struct Case {
    ExpiryPolicy policy;
    ManualClock::duration elapsed;
    bool alive;
  };
  const Case cases[] = {
      {ExpiryPolicy::since_access, 299'999ms, true},
      {ExpiryPolicy::since_access, 300'000ms, false},
      {ExpiryPolicy::since_insert, 299'999ms, true},
      {ExpiryPolicy::since_insert, 300'000ms, false},
      {ExpiryPolicy::since_insert, 0ms, true},
  };
  for (const auto& c : cases) {
    ManualClock clock;
    Cache cache(512, 300s, c.policy, clock);
    cache.put("k", 1);
    clock.advance(c.elapsed);
    SCOPED_TRACE(c.elapsed.count());
    EXPECT_EQ(cache.contains("k"), c.alive);
    EXPECT_EQ(cache.peek("k") != nullptr, c.alive);
    EXPECT_EQ(cache.get("k") != nullptr, c.alive);
    std::vector<Evicted> evicted;
    // A count of 1 for the expired cases also shows that the three lookups above hid the entry
    // without removing it; otherwise nothing would be left to purge.
    EXPECT_EQ(cache.purge_expired(Recorder{&evicted}), c.alive ? 0u : 1u);
    if (!c.alive) {
      EXPECT_EQ(evicted, (std::vector<Evicted>{{"k", 1, EvictReason::expired}}));
    }
    EXPECT_EQ(cache.size(), c.alive ? 1u : 0u);
  }
}

TEST(ExpiringCache, AccessRenewsLifeOnlyUnderSinceAccess) {
  for (auto policy : {ExpiryPolicy::since_access, ExpiryPolicy::since_insert}) {
    ManualClock clock;
    Cache cache(8, 300s, policy, clock);
    cache.put("k", 1);
    clock.advance(200s);
    ASSERT_NE(cache.get("k"), nullptr);
    clock.advance(100s);  // 300 s after the put, 100 s after the read
    // Under since_access the read at 200 s moved the expiry to 500 s, so the entry is alive at 300
    // s. Under since_insert it expires at exactly 300 s.
    EXPECT_EQ(cache.get("k") != nullptr, policy == ExpiryPolicy::since_access);
    if (policy == ExpiryPolicy::since_access) {
      // Renewed again just now: lives until 300 s from here.
      clock.advance(299s);
      EXPECT_TRUE(cache.contains("k"));
      clock.advance(1s);
      EXPECT_FALSE(cache.contains("k"));
    }
    // A put always starts a new life.
    std::vector<Evicted> evicted;
    // The old entry is expired but still stored under both policies, so the callback must report
    // it as expired and not as replaced.
    cache.put("k", 2, Recorder{&evicted});
    EXPECT_EQ(evicted, (std::vector<Evicted>{{"k", 1, EvictReason::expired}}));
    clock.advance(299s);
    EXPECT_TRUE(cache.contains("k"));
  }
}

TEST(ExpiringCache, CapacityEvictsTheEntryTouchedLongestAgo) {
  struct Case {
    ExpiryPolicy policy;
    std::string evicted;
  };
  // The read of a at 3 s leaves b as the oldest under since_access, but under since_insert a read
  // does not change the order and a goes first.
  const Case cases[] = {{ExpiryPolicy::since_access, "b"}, {ExpiryPolicy::since_insert, "a"}};
  for (const auto& c : cases) {
    ManualClock clock;
    Cache cache(3, 300s, c.policy, clock);
    std::vector<Evicted> evicted;
    cache.put("a", 1, Recorder{&evicted});
    clock.advance(1s);
    cache.put("b", 2, Recorder{&evicted});
    clock.advance(1s);
    cache.put("c", 3, Recorder{&evicted});
    clock.advance(1s);
    ASSERT_NE(cache.get("a"), nullptr);
    cache.put("d", 4, Recorder{&evicted});
    ASSERT_EQ(evicted.size(), 1u);
    EXPECT_EQ(std::get<0>(evicted[0]), c.evicted);
    // No entry is older than 3 s against a TTL of 300 s, so expiry cannot be the reason.
    EXPECT_EQ(std::get<2>(evicted[0]), EvictReason::capacity);
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_FALSE(cache.contains(c.evicted));
  }
}

TEST(ExpiringCache, EveryLeavingValueIsHandedOver) {
  ManualClock clock;
  Cache cache(4, 10s, ExpiryPolicy::since_access, clock);
  std::vector<Evicted> evicted;
  cache.put("a", 1, Recorder{&evicted});
  cache.put("a", 2, Recorder{&evicted});
  EXPECT_EQ(evicted, (std::vector<Evicted>{{"a", 1, EvictReason::replaced}}));
  evicted.clear();

  clock.advance(5s);
  cache.put("b", 3, Recorder{&evicted});
  // The earliest expiry belongs to a, stored at 0 s and due at 10 s; b, stored at 5 s, is due at
  // 15 s.
  EXPECT_EQ(cache.next_expiry(), clock.now() - 5s + 10s);
  clock.advance(6s);  // a expired, b alive
  EXPECT_EQ(cache.get("a"), nullptr);
  EXPECT_EQ(cache.size(), 2u);  // still stored until handed over
  // At 11 s this put() also sweeps out the expired a, although the cache has free places.
  cache.put("c", 4, Recorder{&evicted});
  EXPECT_EQ(evicted, (std::vector<Evicted>{{"a", 2, EvictReason::expired}}));
  evicted.clear();

  // take() returns an entry even once expired, since the owner still has to close it.
  clock.advance(20s);
  auto taken = cache.take("b");
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, 3);

  // Only c is reported, since b already left through take(), which bypasses the callback.
  cache.put("d", 5, Recorder{&evicted});
  EXPECT_EQ(evicted, (std::vector<Evicted>{{"c", 4, EvictReason::expired}}));
  evicted.clear();
  std::vector<std::string> live;
  cache.for_each([&](const std::string& k, int) { live.push_back(k); });
  EXPECT_EQ(live, std::vector<std::string>{"d"});
  cache.clear(Recorder{&evicted});
  EXPECT_EQ(evicted, (std::vector<Evicted>{{"d", 5, EvictReason::cleared}}));
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_FALSE(cache.next_expiry());

  // With zero capacity the new value itself goes to the callback, so it is not lost silently.
  Cache none(0, 10s, ExpiryPolicy::since_access, clock);
  evicted.clear();
  none.put("x", 9, Recorder{&evicted});
  EXPECT_EQ(evicted, (std::vector<Evicted>{{"x", 9, EvictReason::capacity}}));
}

// Values that must be closed are conserved: each one put is either still stored, taken, or
// handed to the eviction callback exactly once, whatever the mix of operations and time.
TEST(ExpiringCache, ConservesValuesUnderRandomOperations) {
  ManualClock clock;
  ExpiringCache<int, int, ManualClock> cache(16, 50ms, ExpiryPolicy::since_access, clock);
  // Holds the values put but not yet taken or handed over. Each value is its step number, so it
  // identifies a single put().
  std::multiset<int> outstanding;
  std::mt19937 rng(7);
  auto on_evict = [&](int&&, int&& v, EvictReason) {
    // Erasing by iterator removes one element. A failed ASSERT returns from this lambda only, so
    // the loop goes on.
    auto it = outstanding.find(v);
    ASSERT_NE(it, outstanding.end()) << "value handed over twice: " << v;
    outstanding.erase(it);
  };
  for (int step = 0; step < 4000; ++step) {
    const int key = static_cast<int>(rng() % 32);
    switch (rng() % 5) {
      case 0:
      case 1:
        // Inserted before the call because the callback runs during put() and must find whatever
        // value it is handed.
        outstanding.insert(step);
        cache.put(key, step, on_evict);
        break;
      case 2:
        cache.get(key);
        break;
      case 3:
        if (auto v = cache.take(key)) outstanding.erase(outstanding.find(*v));
        break;
      default:
        // Steps of 0 to 19 ms against a TTL of 50 ms let entries expire after several advances,
        // while the occasional purge leaves some expired entries for put() or take() to meet.
        clock.advance(std::chrono::milliseconds(rng() % 20));
        if (rng() % 4 == 0) cache.purge_expired(on_evict);
    }
    ASSERT_LE(cache.size(), 16u);
    // Expired entries that are still stored count on both sides, so the sizes must match after
    // every step, not just after a purge.
    ASSERT_EQ(cache.size(), outstanding.size()) << "step " << step;
  }
  // Clearing hands over the remainder, so anything left in the set was lost by the cache.
  cache.clear(on_evict);
  EXPECT_TRUE(outstanding.empty());
}

}  // namespace
}  // namespace zorvik
