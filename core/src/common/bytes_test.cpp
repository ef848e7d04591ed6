/*
 * Walks cursors over small byte arrays to check mixed-width reads, reads that do not fit and
 * positions beyond the end. A cursor only borrows its bytes, so the tests that read data keep the
 * vector in a local that outlives the cursor.
 */
#include "common/bytes.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <vector>

namespace zorvik {
namespace {

TEST(ByteCursor, ReadsBigEndianInSequence) {
  // The 19 bytes are used up exactly: 1 + 2 + 4 + 8 = 15 for the integers, two for take and two
  // for read_into.
  const std::vector<std::uint8_t> data = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                          0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E,
                                          0x0F, 0x10, 0x11, 0xFF, 0xEE};
  ByteCursor c(data);
  EXPECT_EQ(c.read_u8(), 0x01);
  EXPECT_EQ(c.read_u16_be(), 0x0203);
  EXPECT_EQ(c.read_u32_be(), 0x04050607u);
  EXPECT_EQ(c.read_u64_be(), 0x08090A0B0C0D0E0Full);
  EXPECT_EQ(c.position(), 15u);
  auto two = c.take(2);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ((*two)[0], 0x10);
  EXPECT_EQ((*two)[1], 0x11);
  // Looking at rest() does not move the position, so read_into below still gets both bytes.
  EXPECT_EQ(c.rest().size(), 2u);
  EXPECT_EQ(c.rest()[0], 0xFF);
  std::array<std::uint8_t, 2> out{};
  EXPECT_TRUE(c.read_into(out));
  EXPECT_EQ(out[1], 0xEE);
  EXPECT_TRUE(c.empty());
  EXPECT_EQ(c.remaining(), 0u);
}

// A read that does not fit consumes nothing, whichever reader it is.
TEST(ByteCursor, ShortReadsConsumeNothing) {
  const std::vector<std::uint8_t> data = {0xAA, 0xBB, 0xCC};
  struct Case {
    const char* name;
    std::function<bool(ByteCursor&)> read;  // true when the read succeeded
  };
  // Each of these needs at least two bytes and so must fail with one left. A one-byte read would
  // succeed there, so it is tried at the very end instead.
  const std::vector<Case> cases = {
      {"u16", [](ByteCursor& c) { return c.read_u16_be().has_value(); }},
      {"u32", [](ByteCursor& c) { return c.read_u32_be().has_value(); }},
      {"u64", [](ByteCursor& c) { return c.read_u64_be().has_value(); }},
      {"take", [](ByteCursor& c) { return c.take(2).has_value(); }},
      {"skip", [](ByteCursor& c) { return c.skip(2); }},
      {"read_into", [](ByteCursor& c) {
         std::array<std::uint8_t, 2> out{};
         return c.read_into(out);
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ByteCursor c(data);
    c.set_position(2);  // one byte left
    EXPECT_FALSE(tc.read(c));
    EXPECT_EQ(c.position(), 2u);
  }

  ByteCursor end(data);
  end.set_position(3);
  EXPECT_FALSE(end.read_u8().has_value());
  EXPECT_EQ(end.position(), 3u);
  EXPECT_TRUE(end.take(0).has_value());  // zero bytes always fit

  ByteCursor none;
  EXPECT_FALSE(none.read_u8().has_value());
  EXPECT_TRUE(none.empty());
}

TEST(ByteCursor, PositionIsClampedToTheEnd) {
  const std::vector<std::uint8_t> data = {1, 2, 3};
  ByteCursor c(data);
  // The clamp protects remaining(), which subtracts unsigned numbers: 3 - 100 would wrap to a huge
  // count and let reads run past the data.
  c.set_position(100);
  EXPECT_EQ(c.position(), 3u);
  EXPECT_EQ(c.remaining(), 0u);
  EXPECT_TRUE(c.rest().empty());
}

}  // namespace
}  // namespace zorvik
