/*
 * Checks that a ConnectContext gives its socket details away once: a fresh context and a repeated
 * take yield errors, while the take right after set_socket_info returns the stored values.
 */
#include "relay/leaf/connect_context.hpp"

#include <gtest/gtest.h>

namespace zorvik {
namespace {

TEST(ConnectContext, SocketInfoTakenOnce) {
  ConnectContext ctx;
  const auto none = ctx.take_socket_info();
  ASSERT_FALSE(none.local_addr.has_value());
  EXPECT_EQ(none.local_addr.error().message(), "no socket info");
  EXPECT_EQ(none.nodelay.error().message(), "no socket info");
  ctx.set_socket_info(SocketAddr::v4({127, 0, 0, 1}, 5), true);
  const auto info = ctx.take_socket_info();
  ASSERT_TRUE(info.local_addr && info.nodelay);
  EXPECT_EQ(info.local_addr->port(), 5);
  EXPECT_FALSE(ctx.take_socket_info().nodelay.has_value());
}

}  // namespace
}  // namespace zorvik
