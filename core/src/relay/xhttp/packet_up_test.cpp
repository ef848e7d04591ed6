#include "relay/xhttp/packet_up.hpp"

#include <gtest/gtest.h>

namespace zorvik::xhttp {
namespace {

TEST(PacketUp, BudgetTable) {
  struct Case {
    std::uint32_t max_post;
    std::size_t budget, max_chunk, full_chunks_at_once;
  };
  const Case cases[] = {
      {1000000, 4000000, 1000000, 3},
      {100000, 1048576, 100000, 10},
      {262145, 1048580, 262145, 3},
      {2000000, 4194304, 2000000, 2},
      {5000000, 4194304, 4194304 / 2 - 64, 2},
      {0, 1048576, 1, 16131},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_post);
    const auto s = PacketUpSizes::from(c.max_post);
    EXPECT_EQ(s.budget, c.budget);
    EXPECT_EQ(s.max_chunk, c.max_chunk);
    // A chunk and its overhead never need more than half the budget.
    EXPECT_LE(s.max_chunk + kChunkOverhead, s.budget / 2);
    EXPECT_EQ(s.budget / (s.max_chunk + kChunkOverhead), c.full_chunks_at_once);
  }
}

Chunk chunk(std::size_t n, std::uint8_t fill) {
  return Chunk{std::vector<std::uint8_t>(n, fill), n + kChunkOverhead};
}

TEST(PacketUp, MergingKeepsOrderAndStopsAtMaxChunk) {
  // Small writes queued during a pacing sleep go out as one body.
  std::deque<Chunk> queue;
  for (int i = 1; i <= 9; ++i) queue.push_back(chunk(10, static_cast<std::uint8_t>(i)));
  std::optional<Chunk> held;
  Body b = merge_chunks(chunk(10, 0), queue, 1000, held);
  EXPECT_EQ(b.bytes.size(), 100u);
  EXPECT_EQ(b.reserved, 100u + 10 * kChunkOverhead);
  for (std::size_t i = 0; i < 100; ++i) ASSERT_EQ(b.bytes[i], i / 10);
  EXPECT_TRUE(queue.empty());
  EXPECT_FALSE(held.has_value());

  // A chunk that would pass max_chunk starts the next body; the rest stays queued.
  queue = {};
  queue.push_back(chunk(50, 1));
  queue.push_back(chunk(60, 2));
  queue.push_back(chunk(5, 3));
  b = merge_chunks(chunk(40, 0), queue, 100, held);
  EXPECT_EQ(b.bytes.size(), 90u);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->bytes.size(), 60u);
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue.front().bytes.size(), 5u);

  // A full first chunk takes nothing more.
  queue = {};
  queue.push_back(chunk(1, 9));
  held.reset();
  b = merge_chunks(chunk(100, 0), queue, 100, held);
  EXPECT_EQ(b.bytes.size(), 100u);
  EXPECT_EQ(queue.size(), 1u);
  EXPECT_FALSE(held.has_value());
}

TEST(PacketUp, WindowReleasesInOrder) {
  SeqWindow w;
  for (std::uint64_t s = 0; s < 16; ++s) EXPECT_TRUE(w.admits(s));
  EXPECT_FALSE(w.admits(16));
  // Acknowledgements of 1 to 15 alone do not release seq 16.
  for (std::uint64_t s = 1; s < 16; ++s) EXPECT_FALSE(w.ack(s));
  EXPECT_FALSE(w.admits(16));
  EXPECT_TRUE(w.ack(0));
  EXPECT_EQ(w.base(), 16u);
  EXPECT_TRUE(w.admits(31));
  EXPECT_FALSE(w.admits(32));

  // 2, 0, 1: base stays 0, then 1, then 3; a repeated ack changes nothing.
  SeqWindow v;
  EXPECT_FALSE(v.ack(2));
  EXPECT_EQ(v.base(), 0u);
  EXPECT_TRUE(v.ack(0));
  EXPECT_EQ(v.base(), 1u);
  EXPECT_TRUE(v.ack(1));
  EXPECT_EQ(v.base(), 3u);
  EXPECT_FALSE(v.ack(1));
  EXPECT_FALSE(v.ack(2));
  EXPECT_EQ(v.base(), 3u);
}

}  // namespace
}  // namespace zorvik::xhttp
