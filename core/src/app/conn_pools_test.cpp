// The pool registry: one pool per key however many first users race for it,
// failed creations leave nothing behind, and emptying forgets every pool
// without pulling it from under its current users.
#include "app/conn_pools.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zorvik {
namespace {

// The pools are opaque here: stand-ins share a control block with an owner
// the test can watch, and point at distinct markers.
template <class Pool>
std::shared_ptr<Pool> stand_in(const std::shared_ptr<int>& owner) {
  return std::shared_ptr<Pool>(owner, reinterpret_cast<Pool*>(owner.get()));
}

TEST(ConnPools, SarnixSlotPerOutboundCreatedOnce) {
  ConnPools pools;
  auto a = pools.sarnix(7);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->state, nullptr);  // no session yet
  EXPECT_FALSE(a->mutex.is_locked());
  EXPECT_EQ(pools.sarnix(7), a);
  EXPECT_NE(pools.sarnix(8), a);
  EXPECT_EQ(pools.sarnix_count(), 2u);
  EXPECT_EQ(pools.h2_count(), 0u);
}

TEST(ConnPools, H2AndH3PoolsByKeyWithRetryAfterFailure) {
  ConnPools pools;
  auto owner = std::make_shared<int>(1);
  int calls = 0;
  auto make_ok = [&]() -> Result<std::shared_ptr<XmuxPool>> {
    ++calls;
    return stand_in<XmuxPool>(owner);
  };
  auto make_fail = [&]() -> Result<std::shared_ptr<XmuxPool>> {
    ++calls;
    return Error(ErrorKind::other, "parse config from outbound config err:xmux: bad");
  };

  const PoolId main{5, PoolId::kMainSide};
  const PoolId download{5, PoolId::kDownloadSide};

  // A failing creation inserts nothing, every time.
  for (int i = 0; i < 2; ++i) {
    auto r = pools.h2(main, make_fail);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "parse config from outbound config err:xmux: bad");
  }
  EXPECT_EQ(pools.h2_count(), 0u);

  auto first = pools.h2(main, make_ok);
  ASSERT_TRUE(first);
  // Found again: neither maker runs.
  auto again = pools.h2(main, make_fail);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(calls, 3);
  // The other side of the same outbound is another pool.
  ASSERT_TRUE(pools.h2(download, make_ok));
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(pools.h2_count(), 2u);

  // HTTP/3 pools live in their own map.
  auto owner3 = std::make_shared<int>(3);
  auto h3 = pools.h3(main, [&]() -> Result<std::shared_ptr<XmuxH3Pool>> {
    return stand_in<XmuxH3Pool>(owner3);
  });
  ASSERT_TRUE(h3);
  EXPECT_EQ(pools.h3_count(), 1u);
  EXPECT_EQ(pools.h2_count(), 2u);
}

TEST(ConnPools, ConcurrentFirstUsersGetOnePool) {
  ConnPools pools;
  auto owner = std::make_shared<int>(0);
  std::atomic<int> made{0};
  std::vector<std::shared_ptr<XmuxPool>> seen(8);
  std::vector<std::shared_ptr<SarnixSlot>> slots(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      auto r = pools.h2(PoolId{99, 0}, [&]() -> Result<std::shared_ptr<XmuxPool>> {
        ++made;
        return stand_in<XmuxPool>(owner);
      });
      if (r) seen[t] = *r;
      slots[t] = pools.sarnix(99);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(made.load(), 1);
  for (int t = 0; t < 8; ++t) {
    EXPECT_EQ(seen[t], seen[0]);
    EXPECT_EQ(slots[t], slots[0]);
  }
}

TEST(ConnPools, ClearForgetsEveryPoolButLeavesUsersTheirs) {
  ConnPools pools;
  auto owner = std::make_shared<int>(0);
  auto h2 = pools.h2(PoolId{1, 0}, [&]() -> Result<std::shared_ptr<XmuxPool>> {
    return stand_in<XmuxPool>(owner);
  });
  ASSERT_TRUE(h2);
  ASSERT_TRUE(pools.h3(PoolId{1, 0}, [&]() -> Result<std::shared_ptr<XmuxH3Pool>> {
    return stand_in<XmuxH3Pool>(owner);
  }));
  auto slot = pools.sarnix(1);
  EXPECT_EQ(owner.use_count(), 4);  // the test, the h2 handle, the registry's two entries
  pools.clear();
  EXPECT_TRUE(pools.empty());
  EXPECT_EQ(owner.use_count(), 2);  // the registry let go; the user's handle lives
  EXPECT_NE(pools.sarnix(1), slot);  // a new run starts from scratch
}

}  // namespace
}  // namespace zorvik
